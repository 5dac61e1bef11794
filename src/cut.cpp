// -cut: the new length, and the steps that get there. A GPT's new backup table is written into
// empty space and flushed before the primary header points at it, and the file is shortened
// last, so that the image is a valid disk after every step, whichever fails. Other programs
// are held off or watched: a change of theirs before the length is set rolls the cut back.
#include "cut.h"

#include <cstdio>
#include <cstring>

#include "errors.h"
#include "format.h"

static std::uint64_t larger(std::uint64_t a, std::uint64_t b)
{
    return a > b ? a : b;
}

CutPlan plan_cut(std::uint64_t length, std::uint64_t shown, std::uint64_t sector_size, const Layout* layout,
                 bool backup_valid)
{
    CutPlan plan;
    plan.length = length;
    const std::uint64_t data_end = shown == NO_RUN ? length : shown * sector_size;
    if (layout == nullptr) {
        plan.length = data_end;
    } else if (layout->kind != TableKind::gpt) {
        // An MBR's partitions; with no table, those of a GPT that can't be read reach anywhere,
        // and a file system at the image's start ends where it says.
        plan.length = larger(data_end, larger(layout->parts_end, layout->found.bare.bytes));
        plan.extended = mbr_extended_past(*layout, plan.length);
    } else {
        // After the data and the partitions, and never before the usable LBAs or into the
        // primary array, whatever the table says.
        const std::uint64_t lba = layout->gpt.lba;
        std::uint64_t at = larger(data_end, layout->parts_end);
        at = larger(at, layout->gpt.first_usable * lba);
        at = larger(at, layout->gpt.array_lba * lba + gpt_table_bytes(*layout) - lba);
        at = (at + lba - 1) / lba * lba;
        // A valid backup table is never partly overwritten. Where the new one would reach into
        // it from before (an image grown after its table was made), it stays: the primary
        // header names it already.
        std::uint64_t end = at + gpt_table_bytes(*layout);
        const bool kept = backup_valid && at <= layout->gpt.backup.begin && end > layout->gpt.backup.begin;
        if (kept) {
            at = layout->gpt.backup.begin;
            end = layout->gpt.backup.end;
        }
        const bool over_backup = backup_valid && end > layout->gpt.backup.begin && at < layout->gpt.backup.end && !kept;
        // A missing table that fits just into the image's end is written there: the length stays.
        if ((end < length || (end == length && !kept)) && !over_backup) {
            plan.length = end;
            plan.gpt = true;
            plan.table_at = at;
            plan.kept = kept;
        }
    }
    if (plan.length >= length && !plan.gpt)
        plan = CutPlan{length};
    return plan;
}

CutPlan plan_window(std::uint64_t length, std::uint64_t shown, std::uint64_t sector_size, const Layout* layout)
{
    CutPlan plan;
    const std::uint64_t data_end = shown == NO_RUN ? length : shown * sector_size;
    // A table's entries as they stand (UINT64_MAX: a GPT that can't be read) or a file system
    // at the start.
    const std::uint64_t floor = layout == nullptr ? 0 : larger(layout_entries_end(*layout), layout->found.bare.bytes);
    plan.length = larger(data_end, floor);
    plan.short_window = floor > length && floor != UINT64_MAX;
    if (plan.length > length)
        plan.length = length;
    return plan;
}

// Reports a failed step of the cut; returns Exit::failed.
static Exit cut_failed(int err)
{
    report_error("Error cutting image", err);
    return Exit::failed;
}

// Reports why the image can't be cut although no system call failed; returns Exit::failed.
static Exit cut_refused(const char* why)
{
    report_failure("Error cutting image", why);
    return Exit::failed;
}

Exit cut_check(const char* path, ImageFile& image)
{
    if (image.kind != InputKind::regular || std::strcmp(path, "-") == 0) {
        report_refusal("-cut needs an image file, not a device or a stream!");
        return Exit::usage;
    }
    // The lease test needs no descriptor of the tool open for writing: it comes first.
    if (image_other_writers(image) == OtherWriters::some)
        return cut_refused("the image is open for writing in another program");
    bool busy = false;
    if (int err = writer_probe(path, &busy); err != 0)
        return cut_failed(err);
    if (busy)
        return cut_refused("the image is open for writing in another program");
    return Exit::ok;
}

bool changed_meanwhile(const WriterState& seen, const WriterState& now, std::uint64_t size, bool own_change)
{
    return now.size != size || (seen.held && !now.held) || (!own_change && now.change_ns != seen.change_ns);
}

namespace {

// The cut's watch over the image: its state at the last look, the size it must have, and
// whether another program changed it since the writer was opened.
struct Watch {
    WriterState seen;
    std::uint64_t size = 0;
    bool changed = false;
};

}  // namespace

// Looks at the image: a change since the last look (own_change: the cut's own writes came
// between, whose times are no sign) marks watch changed. A look that fails counts as a change.
static void look(ImageWriter& writer, Watch& watch, bool own_change)
{
    WriterState now;
    if (writer_state(writer, &now) != 0 || changed_meanwhile(watch.seen, now, watch.size, own_change))
        watch.changed = true;
    watch.seen = now;
}

// Flushes the writes before it; with a watch, looks at the image just before (after the cut's
// own writes) and after it, which is when another program's write would come. Returns 0 or an
// error code.
static int flush(ImageWriter& writer, Watch* watch)
{
    if (watch != nullptr)
        look(writer, *watch, true);
    const int err = writer_flush(writer);
    if (watch != nullptr)
        look(writer, *watch, false);
    return err;
}

// Step 3: writes the new GPT backup table for plan into the empty space, a block at a time, and
// flushes it (watched when watch is given). Returns 0 or an error code.
static int write_backup(ImageWriter& writer, const Layout& layout, const CutPlan& plan, Watch* watch)
{
    const std::uint64_t bytes = gpt_table_bytes(layout);
    for (std::uint64_t from = 0; from < bytes; from += BLOCK_BYTES) {
        const std::size_t n = static_cast<std::size_t>(bytes - from < BLOCK_BYTES ? bytes - from : BLOCK_BYTES);
        gpt_backup_piece(layout, plan.table_at, from, n, buffer);
        if (int err = writer_write(writer, buffer, n, plan.table_at + from); err != 0)
            return err;
    }
    return flush(writer, watch);
}

// Step 4: the writes of layout_head_edits (the primary header pointed at the new backup table,
// protective MBR entries shrunk to fit; an MBR's extended partition shrunk), or with restore the
// bytes they replaced, then a flush (watched when watch is given). A restore writes every piece
// back even when one fails. Returns 0 or the first error code.
static int point_head(ImageWriter& writer, const Layout& layout, const CutPlan& plan, bool restore, Watch* watch)
{
    HeadEdit edits[HEAD_EDITS];
    const int n = layout_head_edits(layout, plan.table_at, plan.length, edits);
    int err = 0;
    for (int i = 0; i < n && (err == 0 || restore); ++i) {
        const unsigned char* bytes = restore ? layout.head + edits[i].at : edits[i].bytes;
        if (int e = writer_write(writer, bytes, edits[i].size, edits[i].at); err == 0)
            err = e;
    }
    if (n == 0 || (err != 0 && !restore))
        return err;
    const int flushed = flush(writer, watch);
    return err != 0 ? err : flushed;
}

int write_table_pieces(ImageWriter& writer, const Layout& layout, const CutPlan& plan)
{
    int err = plan.gpt && !plan.kept ? write_backup(writer, layout, plan, nullptr) : 0;
    return err != 0 ? err : point_head(writer, layout, plan, false, nullptr);
}

namespace {

// How the steps of a cut ended.
struct StepsEnd {
    int err = 0;           // the first error code; 0: none
    bool cut = false;      // the length was set, so that only the last flush can have failed
    bool changed = false;  // another program changed the image while they ran
};

}  // namespace

// Steps 3 to 5 on the open image of size bytes, watched from watch on. When step 4 or the
// length change fails, or another program changed the image before the length is set, the
// head is put back, so that the image is as it was but for the copy in its empty space. A
// change found once the length is set leaves the head pointing at the new backup table,
// which the new length keeps.
static StepsEnd cut_steps(ImageWriter& writer, const Layout* layout, const CutPlan& plan, Watch& watch)
{
    StepsEnd end;
    if (plan.gpt && !plan.kept) {
        end.err = write_backup(writer, *layout, plan, &watch);
        end.changed = watch.changed;
        if (end.err != 0 || end.changed)
            return end;  // the head is as it was
    }
    const bool head = plan.gpt || plan.extended;
    end.err = head ? point_head(writer, *layout, plan, false, &watch) : 0;
    if (end.err == 0) {
        look(writer, watch, false);  // right before the length is set
        end.changed = watch.changed;
    }
    if (end.err == 0 && !end.changed)
        end.err = writer_set_length(writer, plan.length);
    if (end.err == 0 && !end.changed) {
        end.cut = true;
        watch.size = plan.length;  // the flush's looks: the length set is the plan's, and stays
        end.err = flush(writer, &watch);
        end.changed = watch.changed;
        return end;
    }
    if (head)
        point_head(writer, *layout, plan, true, nullptr);
    return end;
}

CutPlan plan_for(const Settings& settings, const ScanResult& result)
{
    const std::uint64_t size = static_cast<std::uint64_t>(settings.sector_size);
    if (windowed(settings))
        return plan_window(result.length, shown_result(settings, result), size, result.layout);
    const bool backup_valid = result.layout != nullptr && layout_backup_valid(*result.layout);
    return plan_cut(result.length, shown_result(settings, result), size, result.layout, backup_valid);
}

void print_backup_written(const Settings& settings, const CutPlan& plan)
{
    if (plan.gpt)
        std::printf(" - GPT backup table %s at sector %llu\n", plan.kept ? "kept" : "written",
                    static_cast<unsigned long long>(plan.table_at / static_cast<std::uint64_t>(settings.sector_size)));
}

Exit cut_image(const char* path, ImageFile& image, const Settings& settings, const ScanResult& result)
{
    const CutPlan plan = plan_for(settings, result);
    if (plan.length >= result.length && !plan.gpt) {
        std::puts(" - Nothing to cut");
        return Exit::ok;
    }

    if (!image_unchanged(image))
        return cut_refused("the image changed since it was scanned");
    if (image_other_writers(image) == OtherWriters::some)
        return cut_refused("the image is open for writing in another program");
    // A lease over the steps needs every other descriptor of the file closed, the scan's too.
    const FileStamp scanned = image.stamp;
    image_close(image);
    ImageWriter writer;
    WriterFile found = WriterFile::other;
    if (int err = writer_open(path, image, &writer, &found); err != 0)
        return cut_failed(err);
    if (found == WriterFile::busy)
        return cut_refused("the image is open for writing in another program");
    if (found == WriterFile::changed)
        return cut_refused("the image changed since it was scanned");
    if (found == WriterFile::other)
        return cut_refused("the path no longer names the image that was scanned");
    Watch watch;
    watch.size = scanned.size;
    if (int err = writer_state(writer, &watch.seen); err != 0) {
        writer_close(writer);
        return cut_failed(err);
    }
    // A stop request during the steps waits until they, or the rollback, are done.
    hold_stop_requests(true);
    const StepsEnd end = cut_steps(writer, result.layout, plan, watch);
    writer_close(writer);
    hold_stop_requests(false);
    const Exit failed = stopped_or(Exit::failed);
    if (end.changed) {
        cut_refused("the image changed while it was cut");
        return failed;
    }
    if (end.err != 0 && !end.cut) {
        cut_failed(end.err);
        return failed;
    }

    // A missing backup table written where it fits leaves the length as it was: nothing is cut.
    if (plan.length < result.length) {
        char kept[64], removed[64];
        format_commas(kept, sizeof kept, static_cast<double>(plan.length));
        format_commas(removed, sizeof removed, static_cast<double>(result.length - plan.length));
        std::printf(" - Image cut to %s bytes; %s bytes removed\n", kept, removed);
    }
    print_backup_written(settings, plan);
    if (end.err != 0) {
        // The image is cut and valid; only its last flush to the disk failed.
        report_error("Error cutting image: the image is cut, but its flush failed", end.err);
        return failed;
    }
    return stopped_or(Exit::ok);
}
