// The command line links ICU's code statically but not its 30 MB data library (see
// CMakeLists.txt): the character properties and case mappings we use are compiled into ICU's
// code, and only the charset converters read the data. This is ICU's "stub data" arrangement: the
// data entry point names an empty common-data package, and the converter's module loads the real
// package (libicudata) on first use and hands it to ICU with udata_setCommonData.
#include <cstddef>
#include <cstdint>

#include <unicode/udata.h>
#include <unicode/utypes.h>

namespace tavik::icu_stub {

// A common-data package ("CmnD", format 1) whose table of contents lists no item.
struct EmptyCommonData {
    std::uint16_t header_size;
    std::uint8_t magic1, magic2;
    UDataInfo info;
    char padding[8];
    std::uint32_t count;
    std::uint32_t reserved;
};
static_assert(offsetof(EmptyCommonData, count) == 32);

}  // namespace tavik::icu_stub

extern "C" U_EXPORT const tavik::icu_stub::EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo),
     0,
     U_IS_BIG_ENDIAN,
     U_CHARSET_FAMILY,
     sizeof(UChar),
     0,
     {0x43, 0x6d, 0x6e, 0x44},
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {},
    0,
    0,
};
