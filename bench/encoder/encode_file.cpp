// SPDX-License-Identifier: GPL-3.0-or-later
// encode_file [--paced] IN.wav OUT.ogg QUALITY: encodes a 16-bit stereo 44100 Hz WAV file through the
// recorder's encoder, fed in 400 ms blocks read from the file one at a time with the pages written
// between blocks, as the window does while recording, a few blocks ahead of the encoder's worker.
// Prints the audio length, the time taken, the speed as a multiple of real time, and what the whole
// process cost: CPU time (user plus system, every thread), minor page faults and the largest resident
// size, from start to end. encode_file_direct does the same through the direct libvorbis loop, for the
// whole-process comparison (bench/encoder/encode_file_compare.sh); encode_bench puts the two encodings
// beside each other in one process. --paced hands over one block per 400 ms of wall time, as a live
// capture does, so the cost of the worker sleeping between blocks shows beside the unpaced figure.
#include "bench/encoder/EncodeFileMain.h"

int main(int argc, char** argv) { return hibarune::EncodeFileMain(argc, argv, hibarune::EncodeThroughEncoder); }
