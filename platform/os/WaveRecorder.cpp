/*
 * Records 16-bit mono audio through a capture library found at run time and writes it out as a WAV
 * file. Alsa() resolves the library's functions once per process, and the methods reach the device
 * through that table. Open leaves a configured handle in FHandle, Record needs that handle and
 * fills FSamples, and Save puts a 44-byte header in front of those samples. The samples outlive
 * Close, so saving after closing works, while the next successful Open clears them.
 */
#include "platform/os/WaveRecorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wyn {

namespace {

// The capture library is loaded at run time, as OpenSSL is: the library builds without its headers, and
// only a program that records needs it installed. The values are those of its stable ABI.
struct TAlsa {
    using TOpen = int (*)(void** pcm, const char* name, int stream, int mode);
    using TSetParams = int (*)(void* pcm, int format, int access, unsigned channels, unsigned rate,
                               int softResample, unsigned latency);
    using TReadi = long (*)(void* pcm, void* buffer, unsigned long frames);
    using TRecover = int (*)(void* pcm, int err, int silent);
    using TClose = int (*)(void* pcm);
    using TStrError = const char* (*)(int errnum);
    static constexpr int kStreamCapture = 1;     // SND_PCM_STREAM_CAPTURE
    static constexpr int kFormatS16LE = 2;       // SND_PCM_FORMAT_S16_LE
    static constexpr int kAccessInterleaved = 3; // SND_PCM_ACCESS_RW_INTERLEAVED

    TOpen Open = nullptr;
    TSetParams SetParams = nullptr;
    TReadi Readi = nullptr;
    TRecover Recover = nullptr;
    TClose Close = nullptr;
    TStrError StrError = nullptr;
    std::string LoadError;
};

// The first call loads the library and later calls get the same table, even when loading failed,
// so a failure lasts for the life of the process. Callers test Open: null means LoadError says
// why. The library handle is never closed, which keeps the function pointers valid.
const TAlsa& Alsa() {
    static TAlsa alsa;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            // dlerror can return null, and building a string from null is undefined, hence the
            // fallback text.
            const char* why = dlerror();
            alsa.LoadError =
                std::string("audio capture library not loaded: ") + (why ? why : "libasound.so.2");
            return;
        }
        auto get = [lib](const char* name) { return dlsym(lib, name); };
        alsa.Open = reinterpret_cast<TAlsa::TOpen>(get("snd_pcm_open"));
        alsa.SetParams = reinterpret_cast<TAlsa::TSetParams>(get("snd_pcm_set_params"));
        alsa.Readi = reinterpret_cast<TAlsa::TReadi>(get("snd_pcm_readi"));
        alsa.Recover = reinterpret_cast<TAlsa::TRecover>(get("snd_pcm_recover"));
        alsa.Close = reinterpret_cast<TAlsa::TClose>(get("snd_pcm_close"));
        alsa.StrError = reinterpret_cast<TAlsa::TStrError>(get("snd_strerror"));
        if (!alsa.Open || !alsa.SetParams || !alsa.Readi || !alsa.Recover || !alsa.Close || !alsa.StrError) {
            // Clearing Open makes a library with a missing function look the same as no library,
            // so one test covers both cases.
            alsa.Open = nullptr;
            alsa.LoadError = "audio capture library lacks a function it needs";
        }
    });
    return alsa;
}

// Appends the low bytes of v, lowest first, whatever the host's byte order: 16000 (0x3E80) in 4
// bytes becomes 80 3E 00 00.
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
    // A variable that is set but empty counts as unset.
    return d && *d ? d : "default";
}

bool TWaveRecorder::Open(const std::string& Device) {
    // Releases the handle of an earlier Open, which would otherwise be lost. When this call then
    // fails, the recorder is left closed.
    Close();
    const TAlsa& alsa = Alsa();
    if (!alsa.Open) {
        FLastError = alsa.LoadError;
        return false;
    }
    void* pcm = nullptr;
    int rc = alsa.Open(&pcm, Device.c_str(), TAlsa::kStreamCapture, 0);
    if (rc < 0) {
        FLastError = alsa.StrError(rc);
        return false;
    }
    // Let the library resample for devices that cannot do 16 kHz mono; allow half a second of latency.
    rc = alsa.SetParams(pcm, TAlsa::kFormatS16LE, TAlsa::kAccessInterleaved, Channels, SampleRate, 1, 500000);
    if (rc < 0) {
        FLastError = alsa.StrError(rc);
        // FHandle does not hold pcm yet, so Close() could not release it later.
        alsa.Close(pcm);
        return false;
    }
    // Stored only once the parameters were accepted, so IsOpen means ready to record.
    FHandle = pcm;
    FSamples.clear();
    return true;
}

bool TWaveRecorder::Record(uint32_t Milliseconds) {
    if (!FHandle) {
        FLastError = "device not open";
        return false;
    }
    // Multiplied in 64 bits because long recordings overflow 32: 300000 ms * 16000 is 4.8 billion,
    // giving 4800000 frames. Zero milliseconds gives no frames, skips the loop and succeeds.
    size_t frames = size_t(uint64_t(Milliseconds) * SampleRate / 1000);
    // Sized in full up front, since the loop reads straight into the buffer. This discards the
    // previous recording.
    FSamples.assign(frames * Channels, 0);
    size_t done = 0;
    while (done < frames) {
        // A read may deliver fewer frames than asked for, so each one continues where the last
        // stopped. The offset counts samples and the length counts frames.
        long n = Alsa().Readi(FHandle, FSamples.data() + done * Channels, frames - done);
        // After a successful recovery the read is repeated with done unchanged, so the recording
        // still reaches its full length. A failed recovery becomes -EIO and ends in the error
        // branch below.
        if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
            // An overrun or a suspend loses a little audio; recover and go on.
            if (Alsa().Recover(FHandle, int(n), 1) < 0)
                n = -EIO;
            else
                continue;
        }
        if (n < 0) {
            FLastError = Alsa().StrError(int(n));
            // Cuts off the zeros that were never filled, so that Save writes just the audio
            // captured before the failure.
            FSamples.resize(done * Channels);
            return false;
        }
        // Without this exit, a device that keeps delivering nothing would hold the loop forever.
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
    // The RIFF size leaves out the first 8 bytes of the file: 44 header bytes less 8 is 36. One
    // second of audio has 32000 data bytes, so 32036 is stored.
    PutLE(h, 36 + dataBytes, 4);
    h += "WAVEfmt ";
    PutLE(h, 16, 4);
    PutLE(h, 1, 2); // PCM
    PutLE(h, Channels, 2);
    PutLE(h, SampleRate, 4);
    // Bytes per second (32000), then bytes per frame (2), then bits per sample (16). They must
    // agree with the format that Open asked for.
    PutLE(h, SampleRate * Channels * 2, 4);
    PutLE(h, Channels * 2, 2);
    PutLE(h, 16, 2);
    h += "data";
    PutLE(h, dataBytes, 4);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Mode 0600
    // applies to a newly created file; an existing one is emptied and keeps its mode.
    int fd = open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, h.data(), h.size()) == ssize_t(h.size());
    // The device delivered little-endian samples, which is what WAV stores, so the bytes go out
    // unchanged.
    const char* data = reinterpret_cast<const char*>(FSamples.data());
    size_t off = 0;
    // write may take only part of the data, so the loop goes on from the first unwritten byte.
    while (ok && off < dataBytes) {
        ssize_t n = write(fd, data + off, dataBytes - off);
        if (n <= 0)
            ok = false;
        else
            off += size_t(n);
    }
    // close comes first in the expression so that it runs after a failed write too. Its own result
    // counts because some write errors show up only then.
    ok = close(fd) == 0 && ok;
    return ok;
}

// Does nothing when already closed, so an explicit call followed by the destructor is fine.
void TWaveRecorder::Close() {
    if (FHandle) {
        Alsa().Close(FHandle);
        FHandle = nullptr;
    }
}

} // namespace wyn
