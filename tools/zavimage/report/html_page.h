// IMAGE.html: one page that shows an acquisition to a person, the record's
// facts as a table and the map as an inline SVG. Nothing is loaded from
// elsewhere: no script, no external style, font or picture.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zavimage {

struct HtmlSection {
    std::string heading;
    std::vector<std::pair<std::string, std::string>> rows;  // label, value (free text, escaped)
};

// svg: a document from render_map_svg (its XML declaration is dropped).
std::string render_image_html(const std::string& title, const std::vector<HtmlSection>& sections,
                              const std::string& svg);

}  // namespace zavimage
