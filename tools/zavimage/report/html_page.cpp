/*
 * Builds a standalone HTML page in one string: the title, the map as inline SVG, then a heading
 * and a two-column table for each section in the order given. Titles, headings, labels and values
 * pass through xml_escape, while the SVG is inserted as it is and so must already be finished
 * markup. No state is kept between calls.
 */
#include "report/html_page.h"

#include "report/map_svg.h"

namespace zavimage {

std::string render_image_html(const std::string& title, const std::vector<HtmlSection>& sections,
                              const std::string& svg) {
    std::string s;
    s += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing may be fetched, even by accident.
    s += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "img-src data:\">\n";
    s += "<title>" + xml_escape(title) + "</title>\n";
    s += "<style>\n"
         "body{font-family:sans-serif;margin:24px;color:#222}\n"
         "h1{font-size:20px}h2{font-size:16px;margin-top:24px}\n"
         "table{border-collapse:collapse}td{padding:3px 12px 3px 0;vertical-align:top}\n"
         "td.k{color:#555;white-space:nowrap}td.v{font-family:monospace;white-space:pre-wrap;word-break:break-all}\n"
         ".map{margin-top:16px;overflow-x:auto}\n"
         "</style>\n</head>\n<body>\n";
    s += "<h1>" + xml_escape(title) + "</h1>\n";
    std::string body = svg;
    // The declaration may stand only at the start of an XML document. If no newline follows it,
    // npos + 1 wraps to 0 and nothing is erased.
    if (body.rfind("<?xml", 0) == 0) body.erase(0, body.find('\n') + 1);
    s += "<div class=\"map\">\n" + body + "</div>\n";
    for (const auto& sec : sections) {
        s += "<h2>" + xml_escape(sec.heading) + "</h2>\n<table>\n";
        for (const auto& [k, v] : sec.rows)
            s += "<tr><td class=\"k\">" + xml_escape(k) + "</td><td class=\"v\">" + xml_escape(v) + "</td></tr>\n";
        s += "</table>\n";
    }
    s += "</body>\n</html>\n";
    return s;
}

}  // namespace zavimage
