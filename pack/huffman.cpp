#include "pack/huffman.h"

#include <algorithm>
#include <array>
#include <bit>

#include "pack/symbols.h"

namespace vaveza::pack {

CodeShape::CodeShape(const std::vector<uint32_t>& freq) : symbols_(freq.size()) {
    // In rising count, equal counts by symbol: each leaf's count and symbol
    // as one key, sorted as plain integers.
    std::vector<uint64_t> keys;
    keys.reserve(freq.size());
    for (size_t s = 0; s < freq.size(); ++s)
        if (freq[s]) keys.push_back(uint64_t(freq[s]) << 32 | s);
    std::sort(keys.begin(), keys.end());
    leaves_.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) leaves_[i] = int(uint32_t(keys[i]));
    if (leaves_.size() < 2) return;

    // Two-queue construction: leaves in order, internal nodes in creation order.
    const size_t m = leaves_.size();
    std::vector<uint64_t> weight(2 * m);
    std::vector<int> parent(2 * m, -1);
    for (size_t i = 0; i < m; ++i) weight[i] = freq[size_t(leaves_[i])];
    size_t leaf = 0, inner = m, made = m;
    auto take = [&]() {
        if (leaf < m && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
        return inner++;
    };
    while (made < 2 * m - 1) {
        size_t a = take(), b = take();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = int(made);
        ++made;
    }
    std::vector<int> depth(2 * m - 1, 0);
    for (size_t i = 2 * m - 2; i-- > 0;) depth[i] = depth[size_t(parent[i])] + 1;
    count_.assign(m + 1, 0);
    for (size_t i = 0; i < m; ++i) {
        ++count_[size_t(depth[i])];
        max_depth_ = std::max(max_depth_, depth[i]);
    }
}

std::vector<int> CodeShape::folded(int& max_length) const {
    // A limit too small for the symbol count cannot be met; use the least that can.
    while (max_length < 30 && (size_t(1) << max_length) < leaves_.size()) ++max_length;
    std::vector<int> count = count_;
    // Fold lengths beyond the limit back in while keeping the code space full:
    // two leaves at the deepest level share one slot a level up, and a leaf
    // higher up moves down one level to make room.
    for (int i = max_depth_; i > max_length; --i) {
        while (count[size_t(i)] > 0) {
            int j = i - 2;
            while (count[size_t(j)] == 0) --j;
            count[size_t(i)] -= 2;
            count[size_t(i - 1)] += 1;
            count[size_t(j + 1)] += 2;
            count[size_t(j)] -= 1;
        }
    }
    return count;
}

std::vector<uint8_t> CodeShape::lengths(int max_length) const {
    std::vector<uint8_t> lengths(symbols_, 0);
    if (leaves_.size() < 2) {
        for (int s : leaves_) lengths[size_t(s)] = 1;
        return lengths;
    }
    const std::vector<int> count = folded(max_length);
    // Shortest lengths to the most frequent symbols (leaves are in rising
    // frequency, so hand out from the end).
    size_t next = leaves_.size();
    for (int len = 1; len <= std::min(max_length, max_depth_); ++len)
        for (int k = 0; k < count[size_t(len)]; ++k) lengths[size_t(leaves_[--next])] = uint8_t(len);
    return lengths;
}

uint64_t CodeShape::bits(const std::vector<uint32_t>& freq, int max_length) const {
    if (leaves_.size() < 2) return leaves_.empty() ? 0 : freq[size_t(leaves_[0])];
    const std::vector<int> count = folded(max_length);
    uint64_t bits = 0;
    size_t next = leaves_.size();
    for (int len = 1; len <= std::min(max_length, max_depth_); ++len)
        for (int k = 0; k < count[size_t(len)]; ++k) bits += uint64_t(freq[size_t(leaves_[--next])]) * uint64_t(len);
    return bits;
}

}  // namespace vaveza::pack

std::vector<uint8_t> huffman_code_lengths(const std::vector<uint32_t>& freq, int max_length) {
    return vaveza::pack::CodeShape(freq).lengths(max_length);
}

namespace vaveza::pack {

std::vector<uint8_t> code_lengths(const std::vector<uint32_t>& freq) { return huffman_code_lengths(freq, max_code_length); }

std::vector<uint16_t> canonical_codes(const std::vector<uint8_t>& lengths) {
    std::array<uint32_t, max_code_length + 2> count{}, next{};
    for (uint8_t l : lengths) ++count[l];
    count[0] = 0;
    uint32_t code = 0;
    for (int len = 1; len <= max_code_length; ++len) {
        code = (code + count[size_t(len - 1)]) << 1;
        next[size_t(len)] = code;
    }
    std::vector<uint16_t> codes(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = uint16_t(next[lengths[s]]++);
    return codes;
}

std::vector<uint8_t> flat_code_lengths(const std::vector<uint32_t>& freq) {
    // In falling count, equal counts by symbol, as keys sorted as integers.
    std::vector<uint64_t> used;
    for (size_t s = 0; s < freq.size(); ++s)
        if (freq[s]) used.push_back(uint64_t(~freq[s]) << 32 | s);
    std::vector<uint8_t> len(freq.size(), 0);
    if (used.size() < 2) return code_lengths(freq);
    std::sort(used.begin(), used.end());
    const int k = int(used.size());
    const int bits = int(std::bit_width(unsigned(k - 1)));
    const int shorter = (1 << bits) - k;
    for (int i = 0; i < k; ++i) len[size_t(uint32_t(used[size_t(i)]))] = uint8_t(i < shorter ? bits - 1 : bits);
    return len;
}

}  // namespace vaveza::pack
