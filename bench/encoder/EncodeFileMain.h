// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The command line that encode_file and encode_file_direct share, so that the two processes differ in
// the encoding alone and their whole-process costs can be set side by side.
#include "bench/encoder/EncodePipeline.h"

namespace hibarune {

using TEncodeSegments = void (*)(const TSegmentSource& source, float quality, TStream& out);

// [--paced] IN.wav OUT.ogg QUALITY: streams the file one segment at a time into `encode`, writing OUT.ogg,
// and prints the audio length, the time taken, the speed as a multiple of real time, and what the whole
// process cost from its start: CPU time (user and system, every thread), minor page faults and the
// largest resident size. Returns main's status.
int EncodeFileMain(int argc, char** argv, TEncodeSegments encode);

}  // namespace hibarune
