// The page's files (serve/page/), compiled into the binary by
// embed_page.cmake so that the page needs nothing from anywhere else.
#pragma once

#include <string_view>

namespace zavimage::serve {

// The bytes of page/NAME ("index.html", "app.js", "app.css"); empty when there is none.
std::string_view page_asset(std::string_view name);

}  // namespace zavimage::serve
