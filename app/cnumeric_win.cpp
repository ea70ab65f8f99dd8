/*
 * Wraps _strtod_l with a "C" numeric locale, made once and kept.
 */
#include "app/cnumeric.h"

#include <cstdlib>
#include <locale.h>

namespace tilt {

double strtodInCLocale(const char *text)
{
    static const _locale_t cLocale = _create_locale(LC_NUMERIC, "C");
    return _strtod_l(text, nullptr, cLocale);
}

} // namespace tilt
