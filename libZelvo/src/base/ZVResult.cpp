#include "ZVResult.h"

const char* ZVResult_name(ZVResult code)
{
    const int32_t value = static_cast<int32_t>(code);
    // The user range wins over the table: nothing named may live inside it.
    if (value >= ZV_RESULT_USER_FIRST && value <= ZV_RESULT_USER_LAST)
        return "<User defined message>";
    switch (value) {
#define ZV_RESULT_NAME_CASE(name, v) \
    case (v):                        \
        return #name;
        ZV_RESULT_CODES(ZV_RESULT_NAME_CASE)
#undef ZV_RESULT_NAME_CASE
    default:
        return "<Unknown ZVResult>";
    }
}
