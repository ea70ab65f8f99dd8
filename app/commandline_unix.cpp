/*
 * Fills in HOME from the real user's account entry when it is unset or empty; without an entry,
 * nothing changes.
 */
#include "app/commandline.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tilt {

void settleHome()
{
    if (const char *home = std::getenv("HOME"); home && *home)
        return;
    if (const passwd *account = ::getpwuid(::getuid()); account && account->pw_dir && *account->pw_dir)
        ::setenv("HOME", account->pw_dir, 1);
}

} // namespace tilt
