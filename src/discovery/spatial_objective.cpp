/*
 * Judges a project by its declared kind first and, failing that, by a substring search of its
 * lower-cased name and objective.
 */
#include "discovery/spatial_objective.h"

#include <array>
#include <string_view>

#include "core/text.h"
#include "discovery/unicode_text.h"

namespace tessary {

bool isSpatialObjective(const ResearchProject& project) {
    if (equalFoldASCII(trimSpace(project.project_kind), "SPATIAL_INVENTION")) return true;
    static constexpr std::array<std::string_view, 19> keywords = {
        "3d", "三維", "三维", "立體", "立体", "cad", "tool", "工具", "物品", "object",
        "mechanism", "機械", "机械", "fixture", "裝置", "装置", "product design", "產品設計", "产品设计",
    };
    // The joining blank stops a keyword from forming across the seam: "Arca" and "Design" run
    // together would contain "cad".
    std::string text = lowerUnicode(project.name + " " + project.objective);
    for (std::string_view keyword : keywords)
        if (text.find(keyword) != std::string::npos) return true;
    return false;
}

}  // namespace tessary
