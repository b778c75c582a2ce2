// The pictures drawn of design artifacts, kept beside their reports so each is drawn once.
#include "devplane/store_internal.h"

namespace tessary::devplane {

// A row is written even when the picture is empty. That keeps "nothing to draw" apart from "not
// drawn yet", which designPicture answers as none.
Result<Accepted> Store::addDesignArtifact(const Message& message, const std::string& picture) {
    Accepted accepted;
    auto s = impl_->write("store design artifact", [&](Connection& c) -> Status {
        std::int64_t id = 0;
        auto inserted = store::keepReport(c, *impl_, message, id);
        if (!inserted.ok()) return inserted.error();
        accepted = std::move(*inserted);
        // A repeat or refusal inserted no message, so id is still 0 and there is no new row to
        // file the picture under.
        if (accepted.outcome != Outcome::stored) return {};
        auto kept = c.run("INSERT INTO design_pictures (message_id, svg) VALUES ($1, $2)",
                          {Param::integer(id), Param::blob(picture)});
        if (!kept.ok()) return kept.error().wrap("keep design picture");
        return {};
    });
    if (!s.ok()) return s.error();
    return accepted;
}

Result<std::optional<std::string>> Store::designPicture(std::int64_t messageId) {
    auto found = impl_->read<std::string>("read design picture", "SELECT svg FROM design_pictures WHERE message_id = $1",
                                          {Param::integer(messageId)}, [](const Row& r) { return r.textAt(0); });
    if (!found.ok()) return found.error();
    // Only a missing row means none; a stored empty picture comes back as an empty string.
    if (found->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(found->front()));
}

Status Store::saveDesignPicture(std::int64_t messageId, const std::string& picture) {
    return impl_->write("keep design picture", [&](Connection& c) -> Status {
        // This call succeeds whether or not its picture was the one kept, so a caller that needs
        // the kept picture must read it with designPicture.
        auto ran = c.run("INSERT INTO design_pictures (message_id, svg) VALUES ($1, $2) ON CONFLICT (message_id) DO NOTHING",
                         {Param::integer(messageId), Param::blob(picture)});
        if (!ran.ok()) return ran.error();
        return {};
    });
}

}  // namespace tessary::devplane
