# Writes OUTPUT, a C++ source holding the bytes of INPUT as the array tovanel::embedded::SYMBOL
# (with a terminating zero not counted in SYMBOLSize). Run with cmake -P.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time. Do not edit.\n"
"namespace tovanel::embedded\n{\n"
"extern const unsigned char ${SYMBOL}[];\n"
"extern const int ${SYMBOL}Size;\n"
"const unsigned char ${SYMBOL}[] = {\n    ${bytes}0x00};\n"
"const int ${SYMBOL}Size = ${size};\n"
"} // namespace tovanel::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
