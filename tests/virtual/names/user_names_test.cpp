/*
 * Checks that the name a user gave a layer can be recovered from an id that rewrites have
 * decorated, using one table of ids and expected names.
 */
#include "virtual/names/user_names.h"

#include <gtest/gtest.h>

namespace ruvo::compile {
namespace {

TEST(UserName, StripsTheMarksOfEveryRewrite) {
  struct Case {
    const char* id;
    const char* want;
  };
  // Marks can be stacked and are peeled in turn: conv_replaced_x0_20_req_out loses its prefix and
  // _out, then _20_req. A number inside a name, as in a_2_b, stays.
  const Case kCases[] = {
      {"conv1_ba_4_dup_biasCast", "conv1_ba"},
      {"deconv8_ba_60_dup_biasCast_61_req", "deconv8_ba"},
      {"x0_20_req", "x0"},
      {"conv_replaced_x0_20_req_out", "x0"},
      {"conv_replaced_avg3_out", "avg3"},
      {"relu3_47_identity", "relu3"},
      {"relu3_48_signed", "relu3"},
      {"tanh2_unclipped", "tanh2"},
      {"tanh2_clipped", "tanh2"},
      {"cat4_parts", "cat4"},
      {"cat4_parts1", "cat4"},
      {"pack_cat4_out", "cat4"},
      {"clip_act_relu5_out", "relu5"},
      {"fake_conv_tanh2_0_cast", "tanh2"},
      {"fake_conv_x0_20_req_1_out", "x0"},
      {"inserted_biasadd_conv2_biasadd", "conv2"},
      {"conv1_padded", "conv1"},
      {"relu2_dup0", "relu2"},
      // Plain names, and marks without the numbers the rewrites add.
      {"conv1_ba", "conv1_ba"},
      {"x0", "x0"},
      {"layer_dup", "layer_dup"},
      {"a_2_b", "a_2_b"},
      {"_req", "_req"},
  };
  for (const Case& c : kCases) EXPECT_EQ(UserName(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace ruvo::compile
