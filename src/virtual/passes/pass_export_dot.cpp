/*
 * Builds the whole DOT text for a module in memory and hands it to the file writer in one go at
 * the end. Every function becomes a cluster: its Relations index is computed once, then a visitor
 * turns each operator into a node statement, and a second loop over the same index emits the
 * edges. Nodes and edges agree only through strings, namely the function name joined to the tensor
 * id for nodes, and input roles, output ids or "out" for ports, so a change to one side needs the
 * same change on the other. Tensors that serve only as quantisation attributes get no node of
 * their own; their values appear as labels on edges or in cells. With more than one function, an
 * extra cluster shows which function feeds which.
 */
#include "virtual/passes/pass_export_dot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "io/file_replace.h"
#include "io/html_text.h"
#include "ir/operator_names.h"
#include "virtual/names/dot_text.h"

namespace ruvo::compile {
namespace {

using io::HtmlText;

using TensorRows = std::vector<std::pair<std::string, ir::Tensor>>;

// Used for constants and for the plain record nodes. Lookups go through at(), so a data type
// absent from this table raises std::out_of_range; a new type needs an entry here and in the short
// table.
const std::map<ir::DataType, std::string> kLongTypeNames = {
    {ir::DataType::UInt8, "UInt8"},
    {ir::DataType::Int8, "Int8"},
    {ir::DataType::Int32, "Int32"},
    {ir::DataType::Float32, "Float32"},
};

// Used wherever a tensor is shown inside a table cell, and for an observer's target type.
const std::map<ir::DataType, std::string> kShortTypeNames = {
    {ir::DataType::UInt8, "u8"},
    {ir::DataType::Int8, "i8"},
    {ir::DataType::Int32, "i32"},
    {ir::DataType::Float32, "f32"},
};

// Text inside a record label, where braces, bars and angle brackets shape
// the record.
std::string RecordText(const std::string& s) {
  // Quotes and backslashes are escaped too, because the record text itself sits inside a
  // double-quoted DOT string. For example a|b comes out as a\|b and stays one field instead of
  // splitting in two.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '{' || c == '}' || c == '|' || c == '<' || c == '>') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// Graphviz keeps the backslashes of a quoted ID as they stand, so a port that
// an edge names through DotId must list them doubled to match.
std::string PortAttribute(const std::string& id) {
  // Needed for the cells of an OutputNode, whose ports are tensor ids; the id a\b is listed as
  // a\\b. The other tables use fixed port words that have nothing to double.
  std::string port;
  for (char c : id) {
    if (c == '\\') port += '\\';
    port += c;
  }
  return HtmlText(port);
}

std::string Fixed(double value) {
  const int length = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return text;
}

// Bounds are shown as whole numbers, truncated toward zero; values beyond
// int32 saturate and NaN shows as 0.
int32_t TruncateToInt32(double value) {
  // The three tests must come before the cast, since converting NaN or an out-of-range double to
  // an integer is undefined behaviour. In range, the cast drops the fraction: -2.7 becomes -2 and
  // 6.9 becomes 6.
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// The angle brackets are written as entities because the result goes into an HTML-like label
// unescaped. Bounds of -1.5 and 6.0 show as -1 and 6. The leading space separates them from the
// node id in front.
std::string BoundsTail(double low, double high) {
  return " &lt;" + std::to_string(TruncateToInt32(low)) + ", " +
         std::to_string(TruncateToInt32(high)) + "&gt;";
}

// Scales print as a default stream prints a double: six significant digits.
std::string QuantizationPair(float scale, int32_t zero_point) {
  // The stream's rounding hides the noise of widening a float: 0.1f with zero point 3 prints as
  // (0.1, 3), not with the extra digits the double carries.
  std::ostringstream os;
  os << "(" << static_cast<double>(scale) << ", " << zero_point << ")";
  return os.str();
}

// Raises std::runtime_error, whereas the at() lookups around it raise std::out_of_range; callers
// of the export can meet both.
void CheckOrThrow(bool condition, const std::string& text) {
  if (!condition) throw std::runtime_error("Check failed: " + text);
}

// Produces the attribute list of one node, the part that follows its DOT id. Overload resolution
// picks the drawing: an operator() for a concrete type wins over the template at the end, which
// takes the types that have no overload. One visitor serves one node, as the id is fixed at
// construction.
class NodeDotFormatterVisitor {
 public:
  NodeDotFormatterVisitor(const ir::InternalGraph& graph, const Relations& relations,
                          std::string node_id)
      : graph_(graph), relations_(relations), node_id_(std::move(node_id)) {}

  // Looks the operator up by id rather than taking it as an argument, so the helpers can name the
  // node without knowing its type. The id must be in relations.ops, or at() throws.
  std::string GetOpId() const { return ir::OperatorIdToStr(relations_.ops.at(node_id_).index()); }

  // A scalar (rank 0) shows as "1", the number of elements it holds; a shape of 1, 3, 224, 224
  // shows as "1x3x224x224".
  std::string ShapeToString(const ir::Tensor& t) const {
    if (t.shape.rank == 0) return "1";
    std::string text;
    for (size_t i = 0; i < t.shape.shape.size(); ++i) {
      if (i != 0) text += "x";
      text += std::to_string(t.shape.shape[i]);
    }
    return text;
  }

  // Gives texts such as "i8(1x3x224x224)". The result holds no markup characters, so callers put
  // it into HTML cells unescaped.
  std::string DisplayTensor(const ir::Tensor& t) const {
    return kShortTypeNames.at(t.type) + "(" + ShapeToString(t) + ")";
  }

  std::string Format(const ir::Strides& s) const { return PrintVec(std::vector{s.h, s.w}, ','); }

  // Left first, then top, bottom and right.
  std::string Format(const ir::Padding& p) const {
    return PrintVec(std::vector{p.left, p.top, p.bottom, p.right}, ',');
  }

  // Common table for most nodes: a row with one cell per input, a row with the name, and a row
  // with the output. The port names must equal the role strings that FormatEdge takes from
  // relations.roles, or edges won't attach to their cells. Ports and the node id are escaped here,
  // but display_name and tail are inserted as they are, so callers must pass valid HTML-like text
  // with its tags closed.
  std::string RenderRecordTable(const TensorRows& inputs, const ir::Tensor& output,
                                const std::string& display_name, const std::string& tail) const {
    // The name and output rows stretch over all input columns, so the table keeps its width
    // whatever the number of inputs.
    const std::string span = std::to_string(inputs.size());
    std::string text = " [shape=none, label=<<TABLE BGCOLOR=\"gray90\">\n<TR>";
    for (const auto& [port, tensor] : inputs) {
      text += "<TD PORT=\"" + HtmlText(port) + "\" BGCOLOR=\"white\">" + HtmlText(port) + " " +
              DisplayTensor(tensor) + "</TD>";
    }
    text += "</TR>\n";
    text += "<TR><TD COLSPAN=\"" + span + "\" BORDER=\"0\">" + display_name + ", " +
            HtmlText(node_id_) + tail + "</TD></TR>\n";
    text += "<TR><TD COLSPAN=\"" + span + "\" BGCOLOR=\"white\" PORT=\"out\"> Output " +
            DisplayTensor(output) + "</TD></TR>\n";
    return text + "</TABLE>>];";
  }

  template <typename Constant>
  std::string FormatConstant(const Constant& op) const {
    // This label is an ordinary quoted string, not an HTML-like one, hence QuotedText instead of
    // HtmlText. The doubled backslash leaves a backslash and an n in the file, which Graphviz
    // reads as a line break between the id and the type.
    return " [shape=cylinder, fillcolor=antiquewhite, fontsize=\"12pt\", style=filled, label=\"" +
           QuotedText(node_id_) + "\\n" + kLongTypeNames.at(op.output.type) + "(" +
           ShapeToString(op.output) + ")\"];";
  }

  template <typename Conv>
  std::string FormatConv(const Conv& op, const std::string& display_name) const {
    // The tail opens with a line break inside a small font, so the parameters appear under the
    // name, for instance padding=[1,1,1,1] grp=1 dil=[1,1] strides=[2,2].
    const std::string tail = "<FONT POINT-SIZE=\"8\"><BR/>padding=" + Format(op.padding) +
                             " grp=" + std::to_string(op.groups) +
                             " dil=" + PrintVec(std::vector{op.dilations.h, op.dilations.w}, ',') +
                             " strides=" + Format(op.strides) + "</FONT>";
    return RenderRecordTable({{"Input", op.input}, {"Weights", op.weights}}, op.output,
                             display_name, tail);
  }

  // The type shown is the observer's target dtype, not its output's type.
  template <typename Observer>
  std::string FormatObserver(const Observer& op) const {
    // The shape still comes from the output tensor; the label is a quoted string, so plain
    // parentheses need no escaping.
    return " [shape=hexagon, label=\"" + GetOpId() + " " + ShapeToString(op.output) + " (" +
           kShortTypeNames.at(op.dtype) + ")\"];";
  }

  // Without this overload the catch-all template would accept an empty variant too and the error
  // would surface elsewhere or not at all.
  std::string operator()(const nop::EmptyVariant&) const {
    throw std::runtime_error("Called operator() on empty variant");
  }

  // A function input with an entry in qparams gets a Float32 mark beside its name, while the
  // output row keeps showing the tensor's own type in the graph.
  std::string operator()(const ir::Var& op) const {
    const std::string float_mark = graph_.qparams.count(node_id_) ? " &lt;Float32&gt;" : "";
    return " [shape=none, label=<<TABLE BGCOLOR=\"coral\" BORDER=\"2\">\n"
           "<TR><TD BORDER=\"0\">" +
           HtmlText(node_id_) + float_mark +
           "</TD></TR>\n"
           "<TR><TD PORT=\"out\" BGCOLOR=\"white\" BORDER=\"1\">Output " +
           DisplayTensor(op.output) + "</TD></TR>\n</TABLE>>];";
  }

  std::string operator()(const ir::FloatVecConstant& op) const { return FormatConstant(op); }
  std::string operator()(const ir::Int32VecConstant& op) const { return FormatConstant(op); }
  std::string operator()(const ir::Int8VecConstant& op) const { return FormatConstant(op); }

  // The operators in this group show no parameters: one "Input" cell, the operator name with the
  // node id, and the output.
  std::string operator()(const ir::ReLU& op) const { return Unary(op); }
  std::string operator()(const ir::Quantize& op) const { return Unary(op); }
  std::string operator()(const ir::Cast& op) const { return Unary(op); }
  std::string operator()(const ir::LeakyReLU& op) const { return Unary(op); }
  std::string operator()(const ir::SiLU& op) const { return Unary(op); }
  std::string operator()(const ir::HSwish& op) const { return Unary(op); }
  std::string operator()(const ir::AvgPooling2d& op) const { return Unary(op); }
  std::string operator()(const ir::LeakyReLUFp& op) const { return Unary(op); }
  std::string operator()(const ir::SiLUFp& op) const { return Unary(op); }
  std::string operator()(const ir::HSwishFp& op) const { return Unary(op); }

  std::string operator()(const ir::AddOp& op) const {
    return RenderRecordTable({{"lhs", op.lhs}, {"rhs", op.rhs}}, op.output, GetOpId(), "");
  }
  std::string operator()(const ir::QuantizedAdd& op) const {
    return RenderRecordTable({{"lhs", op.lhs}, {"rhs", op.rhs}}, op.output, GetOpId(), "");
  }
  std::string operator()(const ir::BiasAdd& op) const {
    return RenderRecordTable({{"Data", op.data}, {"Bias", op.bias}}, op.output, GetOpId(), "");
  }

  // These three show the plain operator name whatever their group count, which is still visible as
  // grp= in the tail. Only QuantizedConv2d gets a name that depends on its groups.
  std::string operator()(const ir::Conv2d& op) const { return FormatConv(op, GetOpId()); }
  std::string operator()(const ir::TransConv2d& op) const { return FormatConv(op, GetOpId()); }
  std::string operator()(const ir::QuantizedTransConv2d& op) const {
    return FormatConv(op, GetOpId());
  }
  std::string operator()(const ir::QuantizedConv2d& op) const {
    return FormatConv(op, QuantizedConvName(op));
  }

  std::string operator()(const ir::Clip& op) const { return Unary(op, BoundsTail(op.min, op.max)); }
  std::string operator()(const ir::HardTanh& op) const {
    return Unary(op, BoundsTail(op.min_val, op.max_val));
  }
  // The fill value goes through the same truncation as clip bounds, so 0.5 shows as 0.
  std::string operator()(const ir::Pad& op) const {
    return Unary(op, " &lt;" + std::to_string(TruncateToInt32(op.pad_value)) + "&gt;");
  }

  // ActTailStart leaves its font tag open so that more lines can be added in the same small type;
  // each caller has to append the closing tag itself, or the label is not well formed.
  std::string operator()(const ir::ActRegular& op) const {
    const std::string tail =
        ActTailStart(op.clip_min, op.clip_max, op.negative_slope, op.act_type) +
        "<BR/>scale_factor=" + Fixed(op.scale_factor) + "</FONT>";
    return RenderRecordTable({{"Input", op.input}, {"Bias", op.bias}}, op.output, GetOpId(), tail);
  }

  std::string operator()(const ir::ActResidual& op) const {
    const std::string tail =
        ActTailStart(op.clip_min, op.clip_max, op.nagative_slope, op.act_type) +
        "<BR/>add_before_act=" + (op.add_before_act ? "1" : "0") + "</FONT>";
    return RenderRecordTable({{"Input0", op.input0}, {"Bias0", op.bias0}, {"Input1", op.input1}},
                             op.output, GetOpId(), tail);
  }

  // The mode and method are strings from the graph, so UpsamplingTail escapes them, unlike the
  // numeric tails.
  std::string operator()(const ir::Upsampling& op) const { return Unary(op, UpsamplingTail(op)); }
  std::string operator()(const ir::UpsamplingFp& op) const { return Unary(op, UpsamplingTail(op)); }

  std::string operator()(const ir::MaxPool2d& op) const {
    return Unary(op, "<FONT POINT-SIZE=\"8\"><BR/>kernel=" + std::to_string(op.kernel_height) +
                         "x" + std::to_string(op.kernel_width) + " padding=" + Format(op.padding) +
                         " strides=" + Format(op.strides) + "</FONT>");
  }

  // Ports are numbered from 0 by position: three inputs give Input_0, Input_1 and Input_2, each
  // with the tensor found at that index.
  std::string operator()(const ir::Concatenate& op) const {
    TensorRows rows;
    for (size_t i = 0; i < op.inputs.size(); ++i) {
      rows.emplace_back("Input_" + std::to_string(i), op.inputs[i]);
    }
    return RenderRecordTable(rows, op.output, GetOpId(), "");
  }

  std::string operator()(const ir::MinMaxObserver& op) const { return FormatObserver(op); }
  std::string operator()(const ir::MovingAvgObserver& op) const { return FormatObserver(op); }
  std::string operator()(const ir::HistogramObserver& op) const { return FormatObserver(op); }

  // One column per output, with the tensor id as port, because FormatEdge falls back to the
  // producer's id when the consumer is an OutputNode without a role. A second row with scales is
  // added only when at least one output has quantisation parameters.
  std::string operator()(const ir::OutputNode& op) const {
    std::string text = " [shape=none, label=<<TABLE BGCOLOR=\"coral\" BORDER=\"2\">\n<TR>";
    bool any_quantized = false;
    for (const auto& t : op.outputs) {
      text += "<TD PORT=\"" + PortAttribute(t.id) + "\" BGCOLOR=\"white\">" + HtmlText(t.id) + " " +
              DisplayTensor(t) + "</TD>";
      any_quantized = any_quantized || graph_.qparams.count(t.id) != 0;
    }
    text += "</TR>\n";
    if (any_quantized) {
      text += "<TR>";
      for (const auto& t : op.outputs) {
        const auto entry = graph_.qparams.find(t.id);
        if (entry == graph_.qparams.end()) {
          // An output without parameters still needs a cell, or the cells after it would slide
          // under the wrong column.
          text += "<TD></TD>";
        } else {
          text += "<TD BGCOLOR=\"lightblue1\"><FONT POINT-SIZE=\"9\">" +
                  RenderQuantizationInfo(entry->second, "<BR/>") +
                  "</FONT><BR/>&lt;Float32&gt;</TD>";
        }
      }
      text += "</TR>\n";
    }
    return text + "</TABLE>>];";
  }

  // Has its own table since the input's quantisation stands between input and name, and the
  // output's between name and output. The scales and zero points are read from constants in the
  // same function; an id missing from relations.ops makes the rendering throw.
  std::string operator()(const ir::Requantize& op) const {
    return "[shape=none, label=<<TABLE BGCOLOR=\"gray90\">\n"
           "<TR><TD PORT=\"Input\" BGCOLOR=\"white\">Input " +
           DisplayTensor(op.input) +
           "</TD></TR>\n"
           "<TR><TD BGCOLOR=\"lightblue1\"><FONT POINT-SIZE=\"9\">" +
           RenderQuantizationInfo(relations_, op.input_scale.id, op.input_zero_point.id, " ") +
           "</FONT></TD></TR>\n"
           "<TR><TD BORDER=\"0\">" +
           GetOpId() + ", " + HtmlText(node_id_) +
           "</TD></TR>"
           "<TR><TD BGCOLOR=\"lightblue1\"><FONT POINT-SIZE=\"9\">" +
           RenderQuantizationInfo(relations_, op.output_scale.id, op.output_zero_point.id, " ") +
           "</FONT></TD></TR>\n"
           "<TR><TD BGCOLOR=\"white\" PORT=\"out\"> Output " +
           DisplayTensor(op.output) + "</TD></TR>\n</TABLE>>];";
  }

  // Dequantize, QuantizedMul, Fc and Mean show as plain records.
  template <typename Op>
  std::string operator()(const Op&) const {
    // The concrete type is unknown here, so the output is fetched from the variant through
    // GetTensor instead of a member of the operator. In the label below, the outer braces stack
    // the fields vertically and the bars separate them, which is why just the id needs RecordText.
    const ir::Tensor output = relations_.ops.at(node_id_).Visit(GetTensor{});
    return " [shape=record, label=\"{" + GetOpId() + ", " + RecordText(node_id_) + "|" +
           ShapeToString(output) + "|" + kLongTypeNames.at(output.type) + "}\"];";
  }

 private:
  template <typename Op>
  std::string Unary(const Op& op, const std::string& tail = "") const {
    return RenderRecordTable({{"Input", op.input}}, op.output, GetOpId(), tail);
  }

  // Depthwise means one group per output channel and a second weight dimension of 1. With 32
  // output channels, 32 groups and weights 32x1x3x3 the name is DwConv2d; with 4 groups and
  // weights 32x8x3x3 it is GrpConv2d(4). The size test guards the read of dims[1], so weights of
  // lower rank fall through to the grouped name.
  std::string QuantizedConvName(const ir::QuantizedConv2d& op) const {
    if (op.groups <= 1) return GetOpId();
    const auto& dims = op.weights.shape.shape;
    if (op.groups == op.outputChannels && dims.size() >= 2 && dims[1] == 1) return "DwConv2d";
    return "GrpConv2d(" + std::to_string(op.groups) + ")";
  }

  static std::string ActTailStart(int32_t clip_min, int32_t clip_max, double negative_slope,
                                  int32_t act_type) {
    return "<FONT POINT-SIZE=\"8\"><BR/>clip=&lt;" + std::to_string(clip_min) + "," +
           std::to_string(clip_max) + "&gt;<BR/>neg_slope=" + Fixed(negative_slope) +
           "<BR/>act_type=" + std::to_string(act_type);
  }

  template <typename Op>
  static std::string UpsamplingTail(const Op& op) {
    return "<FONT POINT-SIZE=\"8\"><BR/>coord_mode=" + HtmlText(op.coordinate_transformation_mode) +
           "<BR/>method=" + HtmlText(op.method) + "</FONT>";
  }

  // Both are references, so the graph and its index must outlive the visitor. FunctionCluster
  // meets this by creating a visitor per node as a temporary while both are alive.
  const ir::InternalGraph& graph_;
  const Relations& relations_;
  std::string node_id_;
};

// Graphviz draws a box around a subgraph only if its name starts with "cluster". The graph_output
// node is declared up front to get its label; the function nodes come into being through the edges
// that mention them.
std::string SubgraphRelations(const ir::InternalModule& mod) {
  std::string text =
      "subgraph cluster_main {\n"
      "  style=filled;\n"
      "  color=lightgrey;\n"
      "  node [style=filled,color=white];\n"
      "  label = \"Subgraph Relations\"\n"
      "  graph_output [shape=record, label=\"Graph Output\"]\n";
  for (const auto& [from, to] : ComputeSubgraphEdges(mod)) {
    text += DotId(from) + " -> " + DotId(to) + ";\n";
  }
  return text + "}\n";
}

// DOT node names are global to the file, so each is prefixed with the function name; otherwise a
// tensor id used in two functions would become one shared node. Nodes and edges follow
// relations.order, which fixes the order of the statements.
std::string FunctionCluster(const std::string& function, const ir::InternalGraph& graph) {
  Relations relations(graph);
  std::string text = "subgraph " + DotId("cluster_" + function) + "{\n";
  text += "label = \"" + QuotedText(function) + "\";\n";
  text += "color = red;\n";
  for (const auto& id : relations.order) {
    // Scales and zero points that only annotate tensors are left out here, and the edge loop skips
    // them as producers too. Both filters must stay in step: DOT creates a bare node for any name
    // an edge mentions.
    if (relations.qtz_attr_ids.count(id)) continue;
    text += DotId(function + id) +
            relations.ops.at(id).Visit(NodeDotFormatterVisitor(graph, relations, id)) + "\n";
  }
  for (const auto& producer : relations.order) {
    const auto& consumers = relations.consumers.at(producer);
    if (relations.qtz_attr_ids.count(producer)) continue;
    for (const auto& consumer : consumers) {
      text += FormatEdge(function, relations, producer, consumer);
    }
  }
  return text + "}";
}

}  // namespace

// Functions are linked by tensor id alone: an output of one matches an input of another with the
// same id. If a yields t and u, and b reads t and yields v, the result is (a, b), (a,
// graph_output), (b, graph_output). Two tensors between the same functions give two equal pairs,
// and the maps make the order follow function names, then output positions.
std::vector<std::pair<std::string, std::string>> ComputeSubgraphEdges(
    const ir::InternalModule& mod) {
  std::map<std::string, std::vector<std::string>> outputs;
  std::map<std::string, std::set<std::string>> inputs;
  for (const auto& [name, graph] : mod.functions) {
    // The empty test has to come first, as back() on an empty list is undefined.
    if (graph.operators.empty() || !graph.operators.back().is<ir::OutputNode>()) {
      throw std::runtime_error("Function does not end in its OutputNode: " + name);
    }
    for (const auto& t : graph.operators.back().get<ir::OutputNode>()->outputs) {
      outputs[name].push_back(t.id);
    }
    const auto ids = graph.GetInputs();
    inputs[name].insert(ids.begin(), ids.end());
  }
  std::vector<std::pair<std::string, std::string>> edges;
  for (const auto& [from, ids] : outputs) {
    for (const auto& id : ids) {
      // Tracked per output, not per function. An output read by several functions yields one edge
      // to each and none to graph_output.
      bool consumed = false;
      for (const auto& [to, taken] : inputs) {
        if (taken.count(id) == 0) continue;
        edges.emplace_back(from, to);
        consumed = true;
      }
      if (!consumed) edges.emplace_back(from, "graph_output");
    }
  }
  return edges;
}

// Edges leave the bottom of the producer's "out" port and enter the top of the consumer's cell, so
// the graph reads downwards. With a known role the edge ends at that port, at an OutputNode it
// ends at the cell named after the producer, and otherwise at the node as a whole.
std::string FormatEdge(const std::string& function, const Relations& relations,
                       const std::string& producer, const std::string& consumer) {
  std::string text = DotId(function + producer) + ":out:s -> " + DotId(function + consumer);
  const std::string* role = nullptr;
  if (const auto* roles = relations.roles.find(producer)) {
    if (const auto it = roles->find(consumer); it != roles->end()) role = &it->second;
  }
  if (role != nullptr) {
    text += ":" + DotId(*role) + ":n";
  } else if (relations.ops.at(consumer).is<ir::OutputNode>()) {
    // Must go through DotId, since PortAttribute wrote the cell's port to match that quoting.
    text += ":" + DotId(producer) + ":n";
  }
  // Only the first scale and zero point pair recorded for the tensor is shown.
  const auto* pairs = relations.qtz_attrs.find(producer);
  if (pairs != nullptr && !pairs->empty()) {
    const auto& [scale, zero_point] = pairs->front();
    // Both constants must exist in this function's index, because RenderQuantizationInfo reads
    // them with at(). If one is absent, the edge is drawn without a label instead of ending the
    // export.
    if (relations.ops.count(scale) && relations.ops.count(zero_point)) {
      text +=
          " [label=<<TABLE STYLE=\"ROUNDED\" BGCOLOR=\"lightblue1\">\n"
          "<TR><TD BORDER=\"0\"><FONT POINT-SIZE=\"8\"><I>" +
          RenderQuantizationInfo(relations, scale, zero_point, "<BR/>") +
          "</I></FONT></TD></TR>\n</TABLE>>]";
    }
  }
  return text + ";\n";
}

// The kinds are checked before get() is dereferenced and the sizes before front() is called.
// Scales 0.5, 0.25 and 0.125 with zero points 0 and a space as separator give "(0.5, 0) ...
// (0.125, 0)".
std::string RenderQuantizationInfo(const Relations& relations, const std::string& scale_id,
                                   const std::string& zero_point_id, const std::string& separator) {
  const auto& op_scl = relations.ops.at(scale_id);
  const auto& op_zp = relations.ops.at(zero_point_id);
  CheckOrThrow(op_scl.is<ir::FloatVecConstant>(),
               "op_scl.is<ir::FloatVecConstant>() Scale is not a float constant");
  CheckOrThrow(op_zp.is<ir::Int32VecConstant>(),
               "op_zp.is<ir::Int32VecConstant>() Zero point is not an int32 constant");
  const auto& zp_data = op_zp.get<ir::Int32VecConstant>()->data;
  const auto& scl_data = op_scl.get<ir::FloatVecConstant>()->data;
  CheckOrThrow(zp_data.size() > 0, "zp_data.size() > 0");
  CheckOrThrow(scl_data.size() > 0, "scl_data.size() > 0");
  std::string text = QuantizationPair(scl_data.front(), zp_data.front());
  // The number of scales alone decides whether a last pair is shown. The zero point comes from the
  // end of its own list, so a single zero point is repeated beside the last scale.
  if (scl_data.size() > 1) {
    text += separator + "..." + separator + QuantizationPair(scl_data.back(), zp_data.back());
  }
  return text;
}

// Serves outputs whose parameters are stored in the graph's qparams rather than as constant nodes;
// the text has the same form as in the other overload.
std::string RenderQuantizationInfo(const std::vector<ir::QuantizationParameter>& params,
                                   const std::string& separator) {
  // An entry without parameters has nothing to show.
  if (params.empty()) return "";
  std::string text = QuantizationPair(params.front().scale, params.front().zero_point);
  if (params.size() > 1) {
    text += separator + "..." + separator +
            QuantizationPair(params.back().scale, params.back().zero_point);
  }
  return text;
}

// The text is complete before the file is touched, so an exception from a label leaves an existing
// file as it was. A failed write is only printed, and the module is returned either way.
ir::InternalModule passExportToDot(const ir::InternalModule& mod, std::string name,
                                   const std::string& dir) {
  std::string text = "digraph g {\n";
  // A single function has nothing to relate, so this cluster is left out, and with it the check
  // that the function ends in its OutputNode.
  if (mod.functions.size() > 1) text += SubgraphRelations(mod);
  for (const auto& [function, graph] : mod.functions) text += FunctionCluster(function, graph);
  text += "}";
  if (!io::WriteFileReplacing(dir + "/" + name + ".dot", text)) {
    std::cout << "Error opening file: cannot save dot files" << std::flush;
  }
  return mod;
}

}  // namespace ruvo::compile
