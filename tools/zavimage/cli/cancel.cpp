// zavimage cancel: a cancel request for the unit's running operation.
#include "cli/commands.h"

#include <string>

#include "ZavAPI.h"
#include "ZavAPI_strerror.h"
#include "acquire/unit_link.h"
#include "cli/command_support.h"
#include "errors.h"
#include "report/messages.h"

namespace zavimage {

// Every step before the send can end the command with a ToolError: the link fails to open, or no
// unit answers at this index within wait_ms. A cancel request is therefore sent only once
// connect_unit has returned.
int cmd_cancel(const Options& o) {
    const uint32_t unit_index = o.unit.value_or(0);
    LinkScope link;
    describe_unit(unit_index, connect_unit(unit_index, o.wait_ms));
    // CancelCurrentOperation takes no unit argument, so connect_unit must come first to settle
    // which unit the request is for.
    const uint32_t sent = CancelCurrentOperation();
    // A non-zero value means the request could not be sent. Zero tells only that it went out, not
    // that the operation has ended, which is why the note below says "sent".
    if (sent != 0)
        throw ToolError(kExitLink, "the cancel request could not be sent (error " + std::to_string(sent) + ": " +
                                       zavapi_strerror(sent) + ")");
    note("cancel request sent to unit %u", unit_index);
    return kExitOk;
}

}  // namespace zavimage
