/*
 * Builds a drawing as one growing string: each shape call appends a finished element to content_,
 * and Svg() wraps what has gathered in a root element. SVG paints in document order, so later
 * calls cover earlier ones. Caller strings go through HtmlText and doubles through Number before
 * they join the markup; a new attribute needs the same, or a quote in a name would end it early.
 */
#include "io/svg_writer.h"

#include <charconv>
#include <stdexcept>

#include "io/html_text.h"

namespace ruvo::io::svg {
namespace {

std::string ColorText(Color c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

std::string StrokeText(Stroke s) {
  return " stroke-width=\"" + Number(s.width) + "\" stroke=\"" + ColorText(s.color) + "\"";
}

std::string ClassText(const std::vector<std::string>& classes) {
  std::string text;
  for (const auto& c : classes) text += c + " ";
  return HtmlText(text);
}

}  // namespace

std::string Number(double value) {
  // The longest shortest-form doubles, such as -2.2250738585072014e-308, take 24 characters, so 32
  // are enough. std::to_chars writes no terminator, hence the string built from the end pointer.
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) throw std::logic_error("number does not fit its text");
  return std::string(text, end);
}

void Document::Polygon(const std::vector<Point>& points, const std::string& id,
                       const std::vector<std::string>& classes, std::optional<Color> fill,
                       Stroke stroke) {
  // Points (0, 0) and (2.5, 1) become "0,0 2.5,1".
  content_ += "<polygon points=\"";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i != 0) content_ += " ";
    content_ += Number(points[i].x) + "," + Number(points[i].y);
  }
  content_ += "\" id=\"" + HtmlText(id) + "\"";
  if (!id.empty()) content_ += " title=\"" + HtmlText(id) + "\"";
  // A missing fill is spelled "none" because SVG paints a shape without the attribute black.
  content_ += " class=\"" + ClassText(classes) + "\" fill=\"" + (fill ? ColorText(*fill) : "none") +
              "\"" + StrokeText(stroke) + "/>\n";
}

void Document::Line(Point from, Point to, const std::vector<std::string>& classes, Stroke stroke) {
  content_ += "<line x1=\"" + Number(from.x) + "\" y1=\"" + Number(from.y) + "\" x2=\"" +
              Number(to.x) + "\" y2=\"" + Number(to.y) + "\" class=\"" + ClassText(classes) + "\"" +
              StrokeText(stroke) + "/>\n";
}

void Document::Text(Point at, const std::string& text, const std::string& font_family,
                    double font_size, Color fill) {
  content_ += "<text x=\"" + Number(at.x) + "\" y=\"" + Number(at.y) + "\" font-family=\"" +
              HtmlText(font_family) + "\" font-size=\"" + Number(font_size) +
              "\" text-anchor=\"middle\" fill=\"" + ColorText(fill) + "\">" + HtmlText(text) +
              "</text>\n";
}

// Leaves content_ as it is, so drawing can go on and a later call returns the longer page.
std::string Document::Svg() const {
  const std::string w = Number(width_);
  const std::string h = Number(height_);
  return "<svg width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
         "\" xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\">\n" + content_ + "</svg>\n";
}

}  // namespace ruvo::io::svg
