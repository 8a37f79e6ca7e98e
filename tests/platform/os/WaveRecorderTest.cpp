/*
 * Records from a null device, saves the samples and checks the header both byte by byte and
 * through Python's wave module. A second test follows the failure path, where a device that cannot
 * be opened makes the later calls report failure too.
 */
#include <gtest/gtest.h>

#include "platform/os/WaveRecorder.h"
#include "support/TestSupport.h"

using namespace wyn;

TEST(WaveRecorder, NullDeviceGivesAValidWaveFile) {
    wyn::test::TempDir dir;
    TWaveRecorder rec;
    ASSERT_TRUE(rec.Open("null")) << rec.LastError();
    ASSERT_TRUE(rec.Record(250)) << rec.LastError();
    std::string path = dir.File("rec.wav");
    ASSERT_TRUE(rec.Save(path));
    std::string wav = wyn::test::ReadFileBytes(path);
    // 16000 samples a second for 0.25 s makes 4000 samples, so 44 + 8000 = 8044 bytes. It is an
    // ASSERT because substr below throws when its start lies past the end.
    ASSERT_EQ(wav.size(), 44u + 4000u * 2); // 250 ms of 16 kHz mono 16-bit samples
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    // The checker that ships with the interpreter reads the header the same way.
    auto r =
        wyn::test::RunCommand({wyn::test::SystemPython(), "-c",
                               "import wave,sys; w=wave.open(sys.argv[1]); "
                               "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())",
                               path});
    EXPECT_EQ(r.Output, "1 2 16000 4000\n");
}

TEST(WaveRecorder, MissingDeviceFailsToOpenAndSaveFailsOnABadPath) {
    TWaveRecorder rec;
    EXPECT_FALSE(rec.Open("hw:97,0"));
    EXPECT_FALSE(rec.LastError().empty());
    // Recording without an open device has to return false.
    EXPECT_FALSE(rec.Record(10));
    EXPECT_FALSE(rec.Save("/nonexistent-folder/x.wav"));
}
