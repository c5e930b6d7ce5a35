// vaveza-pack: makes self-extracting programs. Stub: to be implemented.
int main() { return 1; }
