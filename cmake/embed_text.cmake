# Writes a C++ source that holds a text file as a byte array and a function returning it:
#   cmake -DIN=<file> -DOUT=<source> -DFUNCTION=<qualified name> -P embed_text.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "::[^:]*$" "" namespace "${FUNCTION}")
string(REGEX REPLACE "^.*::" "" name "${FUNCTION}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <string_view>\n"
"namespace ${namespace} {\n"
"namespace { constexpr char kText[] = {${bytes}}; }\n"
"std::string_view ${name}() { return std::string_view(kText, sizeof kText); }\n"
"}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
