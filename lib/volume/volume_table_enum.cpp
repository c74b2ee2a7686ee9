/*
 * Reads the volume table, a text file with one volume per line, into a linked list. Each line is
 * split into six fields and turned into an entry, which a caller's filter may then keep, drop, or
 * use to end the reading. The caller owns the resulting list and gives it back to the free
 * function here. A filter that selects by location bits is included.
 */
#include <klib/file.h>
#include <klib/list.h>
#include <klib/str.h>
#include <klib/volume.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "volume/volume_internal.hpp"

namespace {

// Frees the list on every return path. It holds the pointer that the library calls receive by
// address, so it releases whatever list is there at the end.
struct ListHolder {
    KLIBCSzList* list;
    ~ListHolder() { KLIBCSzListFree(list); }
};

int location_of(const char* s)
{
    if (std::strcmp(s, "loc-internal") == 0) return KLIB_VOL_LOC_INTERNAL;
    if (std::strcmp(s, "loc-eunit") == 0) return KLIB_VOL_LOC_EUNIT;
    if (std::strcmp(s, "loc-usb") == 0) return KLIB_VOL_LOC_USB;
    if (std::strcmp(s, "loc-esata") == 0) return KLIB_VOL_LOC_ESATA;
    // Negative marks an unknown word; parse_line must reject it, because -1 has all bits set and
    // would match any nonzero location mask.
    return -1;
}

int container_of(const char* s)
{
    if (std::strcmp(s, "cnr-cross") == 0) return KLIB_VOL_CNR_CROSS;
    if (std::strcmp(s, "cnr-internal") == 0) return KLIB_VOL_CNR_INTERNAL;
    if (std::strcmp(s, "cnr-eunit") == 0) return KLIB_VOL_CNR_EUNIT;
    // Unlike the location, an unknown container does not cost the line.
    return KLIB_VOL_CNR_OTHER;
}

// Fills `e` from one line. False (logged) for a line to skip.
bool parse_line(const char* line, VOLUME_TABLE_ENTRY* e)
{
    ListHolder fields{KLIBCSzListAlloc(0)};
    if (fields.list == nullptr) {
        return false;
    }
    int n = KLIBCStrTok(line, " \t\n", &fields.list);
    // Blank lines and rows with missing or extra fields end here and are skipped, not treated as
    // errors.
    if (n != 6) {
        KLOG_PRI(LOG_DEBUG, "Wrong volume table row format [%s]", line);
        return false;
    }
    const char* dev = KLIBCSzListGet(fields.list, 0);
    const char* mount = KLIBCSzListGet(fields.list, 1);
    const char* status = KLIBCSzListGet(fields.list, 2);
    const char* task = KLIBCSzListGet(fields.list, 3);
    const char* location = KLIBCSzListGet(fields.list, 4);
    const char* container = KLIBCSzListGet(fields.list, 5);
    // The fields belong to the token list, which is freed on return, so the text is copied into
    // the entry.
    std::snprintf(e->device, sizeof e->device, "%s", dev);
    std::snprintf(e->mountPoint, sizeof e->mountPoint, "%s", mount);
    // Words other than "crashed" and "building" count as normal and as no task.
    e->status = std::strcmp(status, "crashed") == 0 ? KLIB_VOL_STATUS_CRASHED : KLIB_VOL_STATUS_NORMAL;
    e->task = std::strcmp(task, "building") == 0 ? KLIB_VOL_TASK_BUILDING : KLIB_VOL_TASK_NONE;
    e->container = container_of(container);
    e->location = location_of(location);
    if (e->location < 0) {
        KLOG_PRI(LOG_DEBUG, "Invalid location [%s] in volumetab column", location);
        KLIB_SET_ERR(KLIB_ERR_VOLUME_TABLE);
        KLOG_PRI(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
        return false;
    }
    return true;
}

}  // namespace

int KLIBCVolumeTableEnum(VOLUME_TABLE_ENTRY** list, const VOLUME_TABLE_FILTER* filter)
{
    return klib::volume::table_enum(KLIB_VOLUME_TABLE, list, filter);
}

int klib::volume::table_enum(const char* table, VOLUME_TABLE_ENTRY** list, const VOLUME_TABLE_FILTER* filter)
{
    if (list == nullptr) {
        KLOG("Bad parameters");
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // Without a table file this succeeds and leaves *list unwritten, so callers start with a null
    // pointer.
    if (KLIBCFileIsRegular(table) != 1) {
        return 0;
    }
    ListHolder lines{KLIBCSzListAlloc(0)};
    if (lines.list == nullptr || KLIBCFileReadLines(table, &lines.list) != 0) {
        KLOG_PRI(LOG_DEBUG, "Fail to open [%s]", table);
        return -1;
    }
    VOLUME_TABLE_ENTRY* head = nullptr;
    for (int i = 0; i < lines.list->count; ++i) {
        const char* line = KLIBCSzListGet(lines.list, i);
        if (line == nullptr) {
            KLOG_PRI(LOG_DEBUG, "Null volume table row");
            continue;
        }
        auto* e = static_cast<VOLUME_TABLE_ENTRY*>(std::calloc(1, sizeof(VOLUME_TABLE_ENTRY)));
        if (e == nullptr) {
            KLOG_PRI(LOG_DEBUG, "calloc failed. %m");
            continue;
        }
        if (!parse_line(line, e)) {
            std::free(e);
            continue;
        }
        // Without a filter or callback, each parsed entry is kept. A dropped entry is freed right
        // away, so a callback must not hold on to its pointer.
        int answer = filter != nullptr && filter->callback != nullptr ? filter->callback(e, filter->data)
                                                                       : KLIB_VOL_FILTER_KEEP;
        if (answer == KLIB_VOL_FILTER_DROP) {
            std::free(e);
            continue;
        }
        if (answer == KLIB_VOL_FILTER_FAIL) {
            std::free(e);
            // The filter can abort the whole reading; the entries kept so far are freed and *list
            // stays untouched.
            KLIBCVolumeTableFree(head);
            return -1;
        }
        // Prepending makes the list run from the last line to the first; code that builds on it
        // relies on this order.
        e->next = head;
        head = e;
        // Tested after linking, so the entry that stops the reading is itself in the list.
        if (answer == KLIB_VOL_FILTER_KEEP_STOP) {
            break;
        }
    }
    *list = head;
    return 0;
}

void KLIBCVolumeTableFree(VOLUME_TABLE_ENTRY* list)
{
    while (list != nullptr) {
        VOLUME_TABLE_ENTRY* next = list->next;
        std::free(list);
        list = next;
    }
}

// The mask points to an int of location bits, which must outlive the enumeration. One shared bit
// is enough to keep an entry; without a mask everything is dropped.
int KLIBCVolumeLocationFilter(const VOLUME_TABLE_ENTRY* entry, void* mask)
{
    if (entry == nullptr) {
        return KLIB_VOL_FILTER_FAIL;
    }
    if (mask == nullptr) {
        return KLIB_VOL_FILTER_DROP;
    }
    return (entry->location & *static_cast<int*>(mask)) != 0 ? KLIB_VOL_FILTER_KEEP : KLIB_VOL_FILTER_DROP;
}
