// Designs for projects that ask for a physical object: a small solid model of
// boxes, cylinders and spheres added or cut away, in millimetres. A design comes from the
// research model service or, when it gives none, from one of three built-in designs, and is
// validated before anything is made from it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app.h"
#include "core/project.h"
#include "json/record.h"
#include "platform/context.h"
#include "research/records.h"

namespace tessary {

inline constexpr const char* spatialDesignSchema = "ZELK_SPATIAL_DESIGN_SPEC_V1";
inline constexpr std::size_t maxSpatialPrimitives = 256;

using Vec3 = std::array<double, 3>;

struct SpatialPrimitive {
    std::string id;
    std::string type;       // "BOX", "CYLINDER" or "SPHERE", in any case, blanks around
    std::string operation;  // "ADD" or "SUBTRACT", in any case, blanks around
    Vec3 position{};
    Vec3 rotation{};  // degrees about x, y, z, applied as OpenSCAD's rotate applies them
    Vec3 size{};      // BOX edge lengths; always written
    double radius = 0;
    double height = 0;
    bool center = false;

    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("id", id);
        v("type", type);
        v("operation", operation);
        v("position", position);
        v("rotation", rotation);
        v("size", size);
        v("radius", radius, omitEmpty);
        v("height", height, omitEmpty);
        v("center", center);
    }
};

struct SpatialDesignSpec {
    std::string schema;
    std::string name;
    std::string purpose;
    std::string description;
    std::string units;
    std::string artifact_type;
    std::string material;
    double min_wall_thickness = 0;
    Vec3 bounding_box{};
    std::vector<SpatialPrimitive> primitives;
    std::string design_rationale;
    std::string novelty_claim;
    std::vector<std::string> safety_notes;

    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("schema", schema);
        v("name", name);
        v("purpose", purpose);
        v("description", description);
        v("units", units);
        v("artifact_type", artifact_type);
        v("material", material, omitEmpty);
        v("min_wall_thickness", min_wall_thickness);
        v("bounding_box", bounding_box);
        v("primitives", primitives);
        v("design_rationale", design_rationale, omitEmpty);
        v("novelty_claim", novelty_claim, omitEmpty);
        v("safety_notes", safety_notes, omitEmpty);
    }
};

// The first rule the design breaks, or none; sets empty units to "mm" once the name
// and purpose pass. Non-finite numbers never pass.
Status validateSpatialDesign(SpatialDesignSpec& spec);

// The request the research model service gets for designs: constraints, a digest of each
// capture, the project and the output contract, compact with members in name order.
Result<std::string> spatialDesignRequest(const std::vector<sourceCapture>& captures, const ResearchProject& project);

// Asks the research model service (read under app.mu) once for designs, bounded by ctx; none
// when the service is off. The answer is read through a 16 MiB allowance: one that reaches it
// is "response exceeds configured limit". A non-2xx answer gives "spatial design model HTTP
// <status>: <body>"; an answer that does not decode as {"designs": [...]} gives the decoder's
// error. The designs are returned as sent, not validated.
Result<std::vector<SpatialDesignSpec>> modelSpatialDesign(const Context& ctx, const App& app,
                                                          const std::vector<sourceCapture>& captures,
                                                          const ResearchProject& project);

// The built-in design for the project: an enclosure, a hand tool or a generic object, chosen
// by words in its name and objective.
SpatialDesignSpec fallbackSpatialDesign(const ResearchProject& project);

}  // namespace tessary
