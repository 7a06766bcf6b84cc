#include "virtual/scheduling/schedule_page_script.h"

namespace ruvo::compile::schedule {

// Names are matched as whole class tokens: 1.1234 must not light 1.12345.
const std::string_view svg_dump_script = R"js(
$(function () {
  "use strict";
  var selected = new Set();
  var loadHeight = $("#svg1").height();
  var zoomRatio = 1;
  var scrollTop = $(window).scrollTop();
  var banks = (typeof instrBanks !== "undefined") ? instrBanks : new Map();
  var bankKeys = ["rw", "ww", "rd", "wd", "ra", "ua"];
  var dialog = $("#banks_dlg");

  $(window).on("scroll", function () { scrollTop = $(window).scrollTop(); });

  function withToken(name) { return $(document.getElementsByClassName(name)); }
  function highlight(name) { withToken(name).css("opacity", 1); }
  function unhighlight(name) {
    var elements = withToken(name);
    elements.css("opacity", 0.4);
    elements.filter(".link").css("opacity", 0);
  }

  function placeDialog() {
    dialog.dialog("widget").css({position: "fixed", top: "0px", left: "auto", right: "0px"});
  }

  function refreshDialog() {
    var lines = [];
    $(".membank").prop("checked", false);
    selected.forEach(function (name) {
      var line = name;
      var entry = banks.get(name);
      if (entry !== undefined) {
        bankKeys.forEach(function (key) {
          if (entry[key] >= 0) {
            line += " " + key + ":" + entry[key];
            $(document.getElementById(key + entry[key])).prop("checked", true);
          }
        });
      }
      lines.push(line);
    });
    $("#mbdetails").val(lines.join("\n"));
    placeDialog();
  }

  var layer = $("#svg2");
  layer.selectable({
    filter: ".instr",
    selected: function (event, ui) {
      if (!selected.has(ui.selected.id)) {
        selected.add(ui.selected.id);
        highlight(ui.selected.id);
      }
      refreshDialog();
    },
    unselected: function (event, ui) {
      if (selected.delete(ui.unselected.id)) unhighlight(ui.unselected.id);
      refreshDialog();
    }
  });
  // jQuery measures SVG shapes as 0 wide and high: rubber bands would hit a
  // box only at its corner. Every refresh takes the rendered sizes instead.
  var selection = layer.selectable("instance");
  var measure = selection.refresh;
  selection.refresh = function () {
    measure.call(selection);
    selection.selectees.each(function () {
      var item = $.data(this, "selectable-item");
      var box = this.getBoundingClientRect();
      item.right = item.left + box.width;
      item.bottom = item.top + box.height;
    });
  };
  selection.refresh();
  layer.find(".instr")
    .on("mouseenter", function () { if (selected.size === 0) highlight(this.id); })
    .on("mouseleave", function () { if (selected.size === 0) unhighlight(this.id); });
  layer.tooltip({items: "[title]", show: false, hide: false, disabled: true});

  $(".membank").on("click", function (event) { event.preventDefault(); });

  $("#zoom_slider").slider({
    min: 0, max: 1000, value: 500,
    slide: function (event, ui) { zoom(ui.value); },
    change: function (event, ui) { zoom(ui.value); }
  });
  function zoom(value) {
    var ratio = Math.pow(10, (value - 500) / 500);
    var top = scrollTop * ratio / zoomRatio;
    zoomRatio = ratio;
    $("#svg1, #svg2, #svg3, #svg4").attr("height", loadHeight * ratio);
    window.scrollTo(window.scrollX, top);
  }

  dialog.dialog({
    width: 280,
    classes: {"ui-dialog": "no-close"},
    buttons: [
      {text: "Toggle instr ids", click: function () { $("#svg4").toggle(); }},
      {text: "Toggle tooltips", click: function () {
        layer.tooltip("option", "disabled", !layer.tooltip("option", "disabled"));
      }}
    ]
  });
  placeDialog();
  $(window).on("resize", placeDialog);
});
)js";

}  // namespace ruvo::compile::schedule
