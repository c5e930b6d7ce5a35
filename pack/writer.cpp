#include "pack/writer.h"
// Stub: to be implemented.
uint32_t pack_crc32(const uint8_t*, size_t) { return 0; }
void garble_bytes(Bytes&, const std::string&, uint8_t) {}
PackEntry make_stored_entry(const std::string&, const Bytes&) { return {}; }
PackEntry make_compressed_entry(const std::string&, const Bytes&) { return {}; }
Bytes write_basic_header(const PackHeader&) { return {}; }
Bytes write_archive(const PackHeader&, const std::vector<PackEntry>&, bool) { return {}; }
uint32_t pack_image_end(const Bytes&) { return 0; }
Bytes write_sfx(const Bytes& m, const Bytes&, const SfxOptions&) { return m; }
uint32_t pack_dos_stamp(int64_t) { return 0; }
