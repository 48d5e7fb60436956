#include "encoder/DataEncodeThread.h"

#include "encoder/OggVorbisEncoder.h"

namespace hibarune {

TDataEncodeThread::TDataEncodeThread(TOggVorbisEncoder& Encoder) : Encoder(Encoder) {}

void TDataEncodeThread::Execute() {
  WaitForSingle(WakeUpSignal);
  while (!Terminated()) {
    // Termination is tested again before sleeping: the request comes with a wake-up of its own, but
    // testing costs nothing and saves a round trip.
    if (!Encoder.EncodeNext() && !Terminated()) WaitForSingle(WakeUpSignal);
  }
  // EndEncode queued the empty block before it asked us to end, so draining encodes it last and the
  // end-of-stream page comes after all the sound.
  while (Encoder.EncodeNext()) {
  }
}

}  // namespace hibarune
