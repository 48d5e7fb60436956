// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoder/DataEncodeThread.h"

#include "encoder/OggVorbisEncoder.h"

namespace hibarune {

TDataEncodeThread::TDataEncodeThread(TOggVorbisEncoder& Encoder) : TThread("hibarune-encode"), Encoder(Encoder) {}

// RunWorker is noexcept and keeps a failure for the encoder's owner, so no exception leaves this
// body.
void TDataEncodeThread::Execute() { Encoder.RunWorker(*this); }

}  // namespace hibarune
