# cmake -DIN=<file> -DOUT=<file.cpp> -P country_embed.cmake
# Writes a C++ source holding the bytes of IN as device::kCountriesCsv (a std::string_view).
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace device {\nnamespace {\nconst char kBytes[] = {\n${bytes}'\\0'};\n}  // namespace\nextern const std::string_view kCountriesCsv(kBytes, sizeof kBytes - 1);\n}  // namespace device\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
