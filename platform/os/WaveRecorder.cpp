#include "platform/os/WaveRecorder.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace wyn {

namespace {
snd_pcm_t* Pcm(void* h) {
    return static_cast<snd_pcm_t*>(h);
}

void PutLE(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}
} // namespace

TWaveRecorder::~TWaveRecorder() {
    Close();
}

std::string TWaveRecorder::DefaultDevice() {
    const char* d = std::getenv("WYN_CAPTURE_DEVICE");
    return d && *d ? d : "default";
}

bool TWaveRecorder::Open(const std::string& Device) {
    Close();
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, Device.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (rc < 0) {
        FLastError = snd_strerror(rc);
        return false;
    }
    // Let the library resample for devices that cannot do 16 kHz mono; allow half a second of latency.
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, Channels, SampleRate,
                            1, 500000);
    if (rc < 0) {
        FLastError = snd_strerror(rc);
        snd_pcm_close(pcm);
        return false;
    }
    FHandle = pcm;
    FSamples.clear();
    return true;
}

bool TWaveRecorder::Record(uint32_t Milliseconds) {
    if (!FHandle) {
        FLastError = "device not open";
        return false;
    }
    size_t frames = size_t(uint64_t(Milliseconds) * SampleRate / 1000);
    FSamples.assign(frames * Channels, 0);
    size_t done = 0;
    while (done < frames) {
        snd_pcm_sframes_t n = snd_pcm_readi(Pcm(FHandle), FSamples.data() + done * Channels, frames - done);
        if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
            // An overrun or a suspend loses a little audio; recover and go on.
            if (snd_pcm_recover(Pcm(FHandle), int(n), 1) < 0)
                n = -EIO;
            else
                continue;
        }
        if (n < 0) {
            FLastError = snd_strerror(int(n));
            FSamples.resize(done * Channels);
            return false;
        }
        if (n == 0) {
            FLastError = "no audio from the capture device";
            FSamples.resize(done * Channels);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool TWaveRecorder::Save(const std::string& FileName) const {
    uint32_t dataBytes = uint32_t(FSamples.size() * sizeof(int16_t));
    std::string h;
    h += "RIFF";
    PutLE(h, 36 + dataBytes, 4);
    h += "WAVEfmt ";
    PutLE(h, 16, 4);
    PutLE(h, 1, 2); // PCM
    PutLE(h, Channels, 2);
    PutLE(h, SampleRate, 4);
    PutLE(h, SampleRate * Channels * 2, 4);
    PutLE(h, Channels * 2, 2);
    PutLE(h, 16, 2);
    h += "data";
    PutLE(h, dataBytes, 4);
    int fd = open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, h.data(), h.size()) == ssize_t(h.size());
    const char* data = reinterpret_cast<const char*>(FSamples.data());
    size_t off = 0;
    while (ok && off < dataBytes) {
        ssize_t n = write(fd, data + off, dataBytes - off);
        if (n <= 0)
            ok = false;
        else
            off += size_t(n);
    }
    ok = close(fd) == 0 && ok;
    return ok;
}

void TWaveRecorder::Close() {
    if (FHandle) {
        snd_pcm_close(Pcm(FHandle));
        FHandle = nullptr;
    }
}

} // namespace wyn
