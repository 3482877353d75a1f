# cmake -DIN=file -DOUT=file.cpp -DSYMBOL=name -P EmbedFile.cmake
file(READ ${IN} hex HEX)
# Character literals, not numbers: bytes above 0x7f stay valid in a char array.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line per line of the file.
string(REPLACE "'\\x0a'," "'\\x0a',\n" bytes "${bytes}")
get_filename_component(name ${IN} NAME)
file(WRITE ${OUT}
"// Made at build time from ${name}; edit that file instead.
#include <string_view>

namespace {
constexpr char kBytes[] = {
${bytes}'\\0'};
}  // namespace

extern constinit const std::string_view ${SYMBOL}(kBytes, sizeof kBytes - 1);
")
