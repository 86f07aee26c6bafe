/*
 * Turns an indent width into blanks and a line break; negative widths set neither.
 */
#include "ZVXmlFormatConsts.h"

ZVXmlFormatConsts::ZVXmlFormatConsts(int n)
{
    if (n < 0)
        return;
    if (n > ZV_XML_MAX_INDENT)
        n = ZV_XML_MAX_INDENT;
    indent.assign(static_cast<size_t>(n), ' ');
    newline = "\n";
}
