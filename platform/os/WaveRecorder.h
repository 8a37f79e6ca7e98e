// Recording from a capture device into a WAV file (PCM, 16-bit, mono, 16 kHz), in the three steps the
// library's recorder uses: open the device, record for a time, save. Each step reports failure by its
// result; the caller decides what to raise. Not thread-safe: one recorder per thread. The capture
// library (libasound.so.2) is loaded at run time: where it is missing, Open fails and says so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wyn {

class TWaveRecorder {
public:
    TWaveRecorder() = default;
    ~TWaveRecorder();
    TWaveRecorder(const TWaveRecorder&) = delete;
    TWaveRecorder& operator=(const TWaveRecorder&) = delete;

    // The capture device: $WYN_CAPTURE_DEVICE when set, else "default".
    static std::string DefaultDevice();

    bool Open(const std::string& Device = DefaultDevice());
    // Records the given milliseconds, blocking; false when the device gives no audio.
    bool Record(uint32_t Milliseconds);
    // Writes what was recorded as a WAV file; false when the file cannot be written.
    bool Save(const std::string& FileName) const;
    void Close();
    bool IsOpen() const { return FHandle != nullptr; }
    const std::string& LastError() const { return FLastError; }

    static constexpr unsigned SampleRate = 16000;
    static constexpr unsigned Channels = 1;

private:
    void* FHandle = nullptr; // the capture library's PCM handle
    std::vector<int16_t> FSamples;
    std::string FLastError;
};

} // namespace wyn
