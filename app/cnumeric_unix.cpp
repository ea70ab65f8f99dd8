/*
 * Wraps strtod_l with a "C" numeric locale, made on first use and kept.
 */
#include "app/cnumeric.h"

#include <cstdlib>
#include <locale.h>

namespace tilt {

double strtodInCLocale(const char *text)
{
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    return strtod_l(text, nullptr, cLocale);
}

} // namespace tilt
