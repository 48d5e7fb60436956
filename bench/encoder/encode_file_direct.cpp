// SPDX-License-Identifier: GPL-3.0-or-later
// encode_file_direct [--paced] IN.wav OUT.ogg QUALITY: encode_file's twin that encodes through the
// shortest direct libvorbis loop on the main thread, with the same reading, blocks, output and figures,
// so that the two processes' costs differ by the encoder's pipeline alone.
#include "bench/encoder/EncodeFileMain.h"

int main(int argc, char** argv) { return hibarune::EncodeFileMain(argc, argv, hibarune::EncodeDirect); }
