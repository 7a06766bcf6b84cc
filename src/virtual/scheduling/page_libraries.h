#pragma once
// The scripts and stylesheet the schedule page runs on: jQuery, jQuery UI
// and its base theme, embedded from the build machine's Debian packages, or
// the addresses to load them from when a caller asks for that.

#include <string>
#include <string_view>

namespace ruvo::compile::schedule {

struct PageLibraries {
  std::string_view jquery;
  std::string_view jquery_ui;
  std::string_view jquery_ui_style;
};

// jQuery 3.6 and jQuery UI 1.13 as Debian ships them.
const PageLibraries& EmbeddedPageLibraries();

// Where a page that does not embed them loads the three from.
struct PageLibraryAddresses {
  std::string jquery;
  std::string jquery_ui;
  std::string jquery_ui_style;
};

}  // namespace ruvo::compile::schedule
