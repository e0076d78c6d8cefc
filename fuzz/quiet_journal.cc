// Keeps the system journal clean while fuzzing: the parsers log every input they reject, many
// thousands a second, so the fuzz programs replace the journal's send with one that drops the
// entry. Linked only into the fuzz programs and their replay drivers.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

extern "C" int sd_journal_sendv(const struct iovec*, int) { return 0; }
