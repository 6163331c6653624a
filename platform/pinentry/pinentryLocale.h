// The language and character type a pinentry is told to use.
#pragma once

#include <string>

namespace pinentry {

// The user's locale for `category` (LC_CTYPE or LC_MESSAGES), as a program of theirs would
// take it (LC_ALL, then the category's own variable, then LANG; an empty one counts as unset),
// when it names a locale installed here whose character set is UTF-8 (our texts are UTF-8, and
// pinentry-curses shows Chinese only with a UTF-8 character type); "C.UTF-8" otherwise.
std::string userLocale(int category);

}  // namespace pinentry
