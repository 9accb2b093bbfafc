# Script mode: writes OUTPUT, a C++ source defining SYMBOL as the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX MATCH "^(.*)::([A-Za-z0-9_]+)$" _ "${SYMBOL}")
set(ns "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp" "#include <string_view>\nnamespace ${ns} {\nstatic constexpr char ${name}_bytes[] = {${bytes} '\\0'};\nextern const std::string_view ${name};\nconst std::string_view ${name}{${name}_bytes, sizeof(${name}_bytes) - 1};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
