#pragma once
// The script of the schedule page: selection and highlighting of
// instructions, the "Memory banks" dialog, the zoom slider and tooltips.
// It reads the page's layers "svg1" to "svg4", the dialog's elements and,
// when the page has one, the table instrBanks.

#include <string_view>

namespace ruvo::compile::schedule {

extern const std::string_view svg_dump_script;

}  // namespace ruvo::compile::schedule
