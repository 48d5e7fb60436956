// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// At start-up: the takes that an earlier process left unfinished (killed, crashed, cut off by a power
// cut or a logout) are found through their records (platform/TakeRecord.h) and made whole files.
//
// For each record whose process no longer runs: the file is locked (a program that holds it, a
// recorder or another start, keeps it, untouched); it must be the file the record names (same device
// and inode) and unchanged since (size and modification time as the record allows them), and an Ogg
// Vorbis stream; then its pages are checked, a torn end is cut off and the end-of-stream mark set
// (encoder/OggRepair.h). A take killed before its name was committed gets that name if it is free,
// else a free name beside it. Nothing else is touched, and every record dealt with is removed.
//
// Main thread, before any recording starts.
#include <QString>
#include <string>

namespace hibarune {

// Deals with the records in `folder`; returns what the user is told in one box, empty when there is
// nothing to say. Everything, told or not, is logged (hibarune.app).
QString RecoverTakes(const std::string& folder);

}  // namespace hibarune
