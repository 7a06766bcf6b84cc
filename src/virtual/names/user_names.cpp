#include "virtual/names/user_names.h"

#include <algorithm>
#include <iterator>
#include <regex>

namespace ruvo::compile {
namespace {

// One rewrite's mark each; group 1 is the id it was made from.
const std::regex kMarks[] = {
    // Conv chains built around a tensor: the identity of a residual add or
    // a Clip, a concatenation's packing, a pooling or add turned convolution.
    std::regex(R"(^fake_conv_(.+)_[0-9]+_(cast|weights|bias|out|bias_out|req|clip|is|iz|ws|wz|ris|riz|ros|roz)$)"),
    std::regex(R"(^(?:conv_replaced|clip_act|pack)_(.+)_(out|bias_out|req|clip)$)"),
    std::regex(R"(^inserted_biasadd_(.+)_biasadd$)"),
    // The quantizer's copies, requantizations and casts, numbered per graph.
    std::regex(R"(^(.+)_[0-9]+_(dup|req|identity|signed|convCast)$)"),
    std::regex(R"(^(.+)_(biasCast|clipped|unclipped|padded|replaced|cast)$)"),
    // The compiler's copies of a tensor read by several layers, and the
    // parts of a packed concatenation.
    std::regex(R"(^(.+)_(dup[0-9]+|parts[0-9]*)$)"),
};

}  // namespace

std::string UserName(const std::string& id) {
  // Outermost mark first: "_4_dup" shows only once "_biasCast" is gone.
  std::string name = id;
  std::smatch m;
  while (std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](const std::regex& mark) { return std::regex_match(name, m, mark); })) {
    name = m[1].str();
  }
  return name;
}

}  // namespace ruvo::compile
