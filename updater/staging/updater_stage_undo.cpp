// The undo of the staging: each step of the journal put back, the latest
// first. What was moved out of the patch goes back into it, what was made
// goes, and what the volume held before under a staged name comes back
// from where it was kept aside.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_payload.h"
#include "updater/shared/updater_record.h"
#include "updater/staging/updater_stage_internal.h"

namespace updt::stage {

using klib::io::exists;
using klib::io::exists_at;

bool undo_move(const Step& s)
{
    const std::string& patchDir = UPDTRecordPatchDir();
    clear_move_leftovers(patchDir, s.from, s.name);
    klib::UniqueFd incoming = record_sub(kIncoming);
    if (!incoming) {
        return false;
    }
    // The payload is taken into the record first, where it is checked
    // without anybody else being able to swap it.
    if (exists_at(vol(), s.name.c_str())) {
        if (standing_at(s.name) == Standing::Foreign) {
            return move_foreign(s.name);
        }
        (void)klib::io::remove_tree_at(incoming.get(), s.name.c_str());
        if (!rename_synced(vol(), s.name, incoming.get(), s.name)) {
            return false;
        }
    }
    if (!exists_at(incoming.get(), s.name.c_str())) {
        return true;
    }
    HeldPath held(incoming.get(), s.name);
    std::string source = join(patchDir.c_str(), s.from.c_str());
    bool samePatch = UPDTPatchIdentity(patchDir.c_str()) == UPDTRecordPatchIdentity();
    const char* why = nullptr;
    if (!samePatch) {
        why = "the patch it came from is no longer there";
    } else if (exists(source)) {
        why = "the patch holds it again";
    } else if (!held.valid() || !matches_patch(patchDir.c_str(), s.from.c_str(), held.path(), true)) {
        why = "it does not match the patch's list";
    }
    if (why != nullptr) {
        KLOG("not moving %s back into %s: %s", on_volume(s.name).c_str(), patchDir.c_str(), why);
        return klib::io::remove_tree_at(incoming.get(), s.name.c_str()) == 0;
    }
    return return_to_patch(kIncoming, s.name, patchDir, s.from);
}

namespace {

// Undoes one journalled step; false when it could not be undone.
bool undo(const Step& s)
{
    if (s.op == "new") {
        klib::UniqueFd incoming = record_sub(kIncoming);
        if (incoming) {
            (void)klib::io::remove_tree_at(incoming.get(), s.name.c_str());
        }
        // Another user's thing is not what the run made.
        Standing at = standing_at(s.name);
        if (at != Standing::Ours) {
            return at == Standing::Foreign ? move_foreign(s.name) : at == Standing::Nothing;
        }
        if (klib::io::remove_tree_at(vol(), s.name.c_str()) != 0) {
            KLOG("unlink %s fail [%m]", on_volume(s.name).c_str());
            return false;
        }
        sync_fd(vol());
        return true;
    }
    if (s.op == "move") {
        return undo_move(s);
    }
    if (s.op == "aside") {
        klib::UniqueFd aside = record_sub(UPDT_RECORD_ASIDE);
        if (!aside) {
            return false;
        }
        if (!exists_at(aside.get(), s.name.c_str())) {
            return true;
        }
        for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
            if (exists_at(vol(), s.name.c_str()) && !move_foreign(s.name)) {
                return false;
            }
            if (rename_synced(aside.get(), s.name, vol(), s.name)) {
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }
    if (s.op == UPDT_RECOVER_STEP) {
        // "done" only says the new one was in place; its "keep" or "none"
        // before it says what to put back.
        return s.name == "done" || UPDTUndoRecoverPatch(s.name == "keep") == 0;
    }
    return false;
}

}  // namespace

}  // namespace updt::stage

namespace stage = updt::stage;

int UPDTCleanStaged()
{
    if (!UPDTRecordActive()) {
        return 0;  // nothing was staged under a record: nothing of ours to remove
    }
    if (UPDTRecordDamaged()) {
        return -1;
    }
    if (!stage::undo_latest_first(stage::undo)) {
        return -1;
    }
    stage::remove_stale_files();
    if (UPDTRecordRemove(stage::kIncoming) != 0 || UPDTRecordRemove(UPDT_RECORD_ASIDE) != 0) {
        KLOG("fail to clear %s [%m]", UPDTRecordDir().c_str());
        return -1;
    }
    return 0;
}
