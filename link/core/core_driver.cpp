// The core's output, carried out from one thread.
#include "link/core/core_driver.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "link/core/read_window.h"
#include "link/log.h"

namespace zavcore {

void CoreEffects::Log(const char* text, size_t length) { ZavLogText(text, length); }

namespace {
bool Append(CLinkCore& core, CoreEffects& fx, const SectorRun& run, bool close) {
    try {
        fx.AppendRun(run, close);
        return true;
    } catch (const std::bad_alloc&) {
        core.AppendFailed(run.qwLba);
        return false;
    }
}
}  // namespace

uint32_t Deliver(CLinkCore& core, CoreEffects& fx) {
    CoreOutput& out = core.Output();
    uint32_t own = 0;
    // After a run the queue could not take, the read asks again from there:
    // the runs behind it in this output are not handed over.
    bool appendFailed = false;
    // A report may add items (a request's operation starting); the storage
    // stays where it is.
    for (size_t i = 0; i < out.Size(); ++i) {
        const OutItem item = out[i];
        switch (item.kind) {
            case OutItem::Kind::Log:
                fx.Log(out.Text(item), item.length);
                break;
            case OutItem::Kind::Datagram: {
                const int error = fx.Send(item.to, out.Bytes(item), int(item.length));
                if (error != 0) {
                    char line[48];
                    const int n = std::snprintf(line, sizeof line, "send() failed: error %d\n", error);
                    fx.Log(line, size_t(n));
                } else if (item.successLength != 0) {
                    fx.Log(out.SuccessText(item), item.successLength);
                }
                if (item.sentFor == SentFor::Start || item.sentFor == SentFor::Cancel ||
                    item.sentFor == SentFor::Discover)
                    own = uint32_t(error);
                core.Sent(item.id, error);
                break;
            }
            case OutItem::Kind::Run:
                if (!appendFailed) appendFailed = !Append(core, fx, item.run, item.close);
                break;
            case OutItem::Kind::WindowRun:
                item.window->Replay(item.run.qwLba, item.run.qwCount, item.close,
                                    [&](const SectorRun& run, bool close) {
                                        if (!appendFailed) appendFailed = !Append(core, fx, run, close);
                                    });
                break;
            case OutItem::Kind::CloseBlock:
                fx.CloseBlock();
                break;
            case OutItem::Kind::Started:
                fx.Started();
                break;
            case OutItem::Kind::Completed:
                fx.Completed(item.code);
                break;
            case OutItem::Kind::Announced: {
                ZavInfo info;
                std::memcpy(&info, out.Bytes(item), sizeof info);
                try {
                    fx.Announced(item.to, info);
                } catch (const std::bad_alloc&) {
                    // The table could not grow: the announcement is lost, as
                    // if the network had dropped it; the next one comes.
                }
                break;
            }
        }
    }
    out.Clear();
    return own;
}

}  // namespace zavcore
