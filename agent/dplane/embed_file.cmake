# cmake -DIN=<file> -DOUT=<file.cpp> -DSYMBOL=<name> -P embed_file.cmake
# Writes a C++ source that holds the bytes of IN as `extern const unsigned char SYMBOL[]`
# and their count as `extern const unsigned long SYMBOL_size` (namespace dplane).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\nnamespace dplane {\nextern const unsigned char ${SYMBOL}[] = {\n${bytes}0x00};\nextern const unsigned long ${SYMBOL}_size = ${size};\n}  // namespace dplane\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
