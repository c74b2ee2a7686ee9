// The page's styles and script (page.css, page.js beside this file), made
// into the program at build time.
#pragma once

namespace rehearse {

extern const char* const kPageCss;
extern const char* const kPageJs;

}  // namespace rehearse
