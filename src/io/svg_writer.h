#pragma once
// A small SVG writer with only the shapes the schedule page draws: polygons
// with id, title and class attributes, lines with a class, and centred
// texts. Every text and attribute is escaped; numbers are written in their
// shortest exact form, so equal drawings give equal bytes.

#include <optional>
#include <string>
#include <vector>

namespace ruvo::io::svg {

struct Color {
  int r = 0;
  int g = 0;
  int b = 0;
};

struct Stroke {
  double width = 1;
  Color color;
};

struct Point {
  double x = 0;
  double y = 0;
};

// The shortest decimal text that reads back as the same double.
std::string Number(double value);

class Document {
 public:
  Document(double width, double height) : width_(width), height_(height) {}

  // id is written even when empty, title only when not; every class is
  // followed by a blank.
  void Polygon(const std::vector<Point>& points, const std::string& id,
               const std::vector<std::string>& classes, std::optional<Color> fill, Stroke stroke);
  void Line(Point from, Point to, const std::vector<std::string>& classes, Stroke stroke);
  // Centred on at.x, the baseline at at.y.
  void Text(Point at, const std::string& text, const std::string& font_family, double font_size,
            Color fill);

  // "<svg ...>" with the shapes drawn so far and "</svg>".
  std::string Svg() const;
  void Clear() { content_.clear(); }

 private:
  double width_;
  double height_;
  std::string content_;
};

}  // namespace ruvo::io::svg
