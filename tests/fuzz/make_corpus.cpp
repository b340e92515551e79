// Writes the fuzz targets' seed corpora: frames as peers write them, one file per seed, in
// <dir>/<target>/. Run it again after a change to the frames: `fuzz_make_corpus tests/fuzz/corpus`.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "harness/bytes.h"
#include "zmodem/zmodem_codec.h"
#include "zmodem/zmodem_frames.h"

namespace tvx::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, CAN = 0x18, BS = 0x08;
constexpr std::uint8_t Iac = 255, Do = 253, Will = 251, Sb = 250, Se = 240;

// Starts from zero and takes each byte from its top bit down, with polynomial 0x1021 and no final
// inversion. The single byte 0x01 enters as 0x0100, shifts left seven times to 0x8000, and the
// eighth step carries out the top bit and leaves 0x1021.
std::uint16_t Crc16Xmodem(const Bytes& data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// A block of `size` bytes: `data` padded with `fill`, CRC-16 or the checksum.
Bytes Block(std::uint8_t number, const Bytes& data, std::size_t size, bool crc = true,
            std::uint8_t fill = 0x1A) {
    Bytes body = data;
    // Padding comes before the check value, because the CRC or checksum covers the whole body,
    // fill included. Data longer than `size` is not cut, so callers must pass data that fits.
    while (body.size() < size)
        body.push_back(fill);
    // Only a size of exactly 1024 gets STX. The number and its complement add up to 0xFF: block 1
    // is sent as 01 FE, block 0 as 00 FF.
    Bytes out =
        Bytes{size == 1024 ? STX : SOH, number, static_cast<std::uint8_t>(0xFF - number)} + body;
    if (crc) {
        const std::uint16_t check = Crc16Xmodem(body);
        // The high byte goes first.
        return out + Bytes{static_cast<std::uint8_t>(check >> 8), static_cast<std::uint8_t>(check)};
    }
    // The sum wraps at 256. The letters s, u, m (341) with 125 fill bytes of 0x1A (3250) give
    // 3591, which leaves 7.
    std::uint8_t sum = 0;
    for (std::uint8_t b : body)
        sum = static_cast<std::uint8_t>(sum + b);
    return out + Bytes{sum};
}

Bytes Zeros(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(0);
    return out;
}

void Write(const fs::path& dir, const std::string& target, const std::string& name,
           const Bytes& bytes) {
    fs::create_directories(dir / target);
    // The temporary stream is closed at the end of the statement. A seed of the same name is
    // replaced, but one that is no longer written here stays in the directory.
    std::ofstream(dir / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The leading bytes of a seed are settings that its target takes off before it reads the rest.
// They must follow the bits the target reads: if those change, the seed still runs, but with other
// settings than intended.
void WriteAll(const fs::path& dir) {
    // zmodem_header: split byte, then the wire.
    Write(dir, "zmodem_header", "hex-zrinit", Bytes{7} + HexHeader(ZRINIT, Position(0x23000000)));
    Write(dir, "zmodem_header", "bin32-zdata", Bytes{3} + BinaryHeaderAt(ZDATA, 0x12345678));
    Write(dir, "zmodem_header", "bin16-escapes",
          Bytes{1} + BinaryHeader(ZEOF, {0x18, 0x11, 0x93, 0x10}, false));
    // The noise ends like the start of a hex header, but with Q where the format letter belongs,
    // so the hunt must drop it and still find the real header.
    Write(dir, "zmodem_header", "noise-then-zfin",
          Bytes{40} + Bytes("rz\r**\x18Q") + HexHeader(ZFIN));
    // The target reads pieces of 2 % 8 + 1 = 3 bytes here, so the run of five CANs is spread over
    // two pieces.
    Write(dir, "zmodem_header", "cancel", Bytes{2} + Bytes{ZPAD, CAN, CAN, CAN, CAN, CAN, BS, BS});

    // zmodem_subpacket: split byte, setup byte (bit 0 CRC-32, sizes), then the wire.
    Write(dir, "zmodem_subpacket", "crc32-crcw",
          Bytes{5, 1} + Subpacket(Bytes("hello\x18\x11\x13 world"), ZCRCW, true));
    Write(dir, "zmodem_subpacket", "crc16-crcg-crce",
          Bytes{9, 0} + Subpacket(Bytes("first"), ZCRCG, false) +
              Subpacket(Bytes("second"), ZCRCE, false));
    Write(dir, "zmodem_subpacket", "damaged",
          Bytes{3, 1} + Subpacket(Bytes("data"), ZCRCQ, true, true));
    Write(dir, "zmodem_subpacket", "small-buffer",
          Bytes{0, 3} + Subpacket(Zeros(100), ZCRCW, true));

    // zmodem_receiver: setup byte, then a sender's whole stream.
    const Bytes info = FileInfo("report.txt", 11, "14071547230");
    // The size in `info`, the length of "hello world" and the ZEOF position are all 11 and must
    // change together.
    const Bytes oneFile = HexHeader(ZRQINIT) + BinaryHeader(ZFILE, {0, 0, 0, 0}) +
                          Subpacket(info, ZCRCW) + BinaryHeaderAt(ZDATA, 0) +
                          Subpacket(Bytes("hello world"), ZCRCE) + HexHeader(ZEOF, 11) +
                          HexHeader(ZFIN) + Bytes("OO");
    Write(dir, "zmodem_receiver", "one-file", Bytes{0} + oneFile);
    // Bit 0 makes FuzzReceive drop the carrier once the stream is out; the bytes are the same as
    // in "one-file".
    Write(dir, "zmodem_receiver", "one-file-cut", Bytes{1} + oneFile);
    // Setup bit 1 keeps the sender's path. The second ZDATA goes back to offset 2 and repeats
    // "cd", so the stream carries six data bytes for a file that ends at 4.
    Write(dir, "zmodem_receiver", "zsinit-attention-path",
          Bytes{0x02} + HexHeader(ZRQINIT) + BinaryHeader(ZSINIT, {0, 0, 0, 0x40}) +
              Subpacket(Bytes{0x03, 0xDE, 0xDD, 0x00}, ZCRCW) + BinaryHeader(ZFILE, {0, 0, 0, 0}) +
              Subpacket(FileInfo("sub/dir/x.bin", 4), ZCRCW) + BinaryHeaderAt(ZDATA, 0) +
              Subpacket(Bytes("abcd"), ZCRCG) + BinaryHeaderAt(ZDATA, 2) +
              Subpacket(Bytes("cd"), ZCRCE) + HexHeader(ZEOF, 4) + HexHeader(ZFIN));
    // 0x0C turns on big buffers and recovery. The scratch drive is emptied before each input, so
    // there is no earlier big.dat to resume.
    Write(dir, "zmodem_receiver", "crc16-big-recover",
          Bytes{0x0C} + BinaryHeader(ZFILE, {0, 0, 0, 3}, false) +
              Subpacket(FileInfo("big.dat", 20), ZCRCW, false) + BinaryHeaderAt(ZDATA, 0, false) +
              Subpacket(Zeros(20), ZCRCE, false) + BinaryHeaderAt(ZEOF, 20, false) +
              HexHeader(ZFIN));

    // xmodem_receiver: setup byte (bit 1 1K, bit 2 streaming), then the blocks.
    Write(dir, "xmodem_receiver", "crc-blocks",
          Bytes{0} + Block(1, Bytes("first block"), 128) + Block(2, Bytes("second"), 128) +
              Bytes{EOT} + Bytes{EOT});
    // The setup byte has no checksum bit; only the blocks themselves show the form. Block 1 comes
    // twice, as when a sender missed the acknowledgement.
    Write(dir, "xmodem_receiver", "checksum-duplicate",
          Bytes{0} + Block(1, Bytes("sum"), 128, false) + Block(1, Bytes("sum"), 128, false) +
              Bytes{EOT, EOT});
    // 0x07 sets 1K blocks, streaming and a lost carrier at the end.
    Write(dir, "xmodem_receiver", "1k-streaming-cancel",
          Bytes{0x07} + Block(1, Zeros(1024), 1024) + Bytes{CAN, CAN, CAN, BS, BS});

    // ymodem_receiver: setup byte, then header, data, end and the empty header.
    const Bytes header = Bytes("hello.txt") + Bytes{0} + Bytes("11 14071547230 100644");
    // An empty name in block 0 ends a Ymodem batch, so the fill must be NUL and not 0x1A.
    const Bytes endOfBatch = Block(0, Bytes{}, 128, true, 0);
    Write(dir, "ymodem_receiver", "one-file",
          Bytes{0} + Block(0, header, 128, true, 0) + Block(1, Bytes("hello world"), 1024) +
              Bytes{EOT, EOT} + endOfBatch);
    // Block numbers start again at 0 for each file.
    Write(dir, "ymodem_receiver", "streaming-two-files",
          Bytes{0x04} + Block(0, header, 128, true, 0) + Block(1, Bytes("hello world"), 128) +
              Bytes{EOT} + Block(0, Bytes("b.bin") + Bytes{0} + Bytes("3"), 128, true, 0) +
              Block(1, Bytes("abc"), 128) + Bytes{EOT} + endOfBatch);
    Write(dir, "ymodem_receiver", "refused-name",
          Bytes{0x02} + Block(0, Bytes("..\\..\\etc\\x") + Bytes{0} + Bytes("5"), 128, true, 0));

    // ymodem_header: setup byte, then the block 0 data.
    Write(dir, "ymodem_header", "name-size-date", Bytes{0} + header);
    Write(dir, "ymodem_header", "kept-path",
          Bytes{0x02} + Bytes("dir/sub/b.txt") + Bytes{0} + Bytes("12 0 0 0 3"));
    // Ymodem dates are octal, so neither the nines nor the x are valid digits.
    Write(dir, "ymodem_header", "bad-date",
          Bytes{0} + Bytes("c.txt") + Bytes{0} + Bytes("7 9999x"));
    // Setup bit 0 asks for a 1024-byte block 0. If the ESC reached a logged name, CheckLoggedName
    // would stop the run.
    Write(dir, "ymodem_header", "control-bytes", Bytes{1} + Bytes("a\x1b[2Jb") + Bytes{0});

    // file_info: setup byte (bit 0 kept paths, target), then the file information.
    Write(dir, "file_info", "name-size-date", Bytes{0} + info);
    Write(dir, "file_info", "kept-path", Bytes{0x01} + FileInfo("a/../b/./c.txt", 2147483647));
    // One more than the largest signed 32-bit value, which "kept-path" uses.
    Write(dir, "file_info", "too-big", Bytes{0x02} + FileInfo("x", 2147483648));
    Write(dir, "file_info", "drive-root",
          Bytes{0x07} + Bytes("C:\\WINDOWS\\x.sys") + Bytes{0} + Bytes("-5 777"));

    // command_line: arguments separated by NUL.
    const auto line = [](std::initializer_list<const char*> words) {
        Bytes out;
        for (const char* word : words) {
            // The NUL goes between words, with none at the end. An empty first word would get no
            // separator, so each list must start with a non-empty one.
            if (!out.empty())
                out.push_back(0);
            out += Bytes(std::string_view(word));
        }
        return out;
    };
    Write(dir, "command_line", "send-file", line({"sz", "fnm=C:\\A.BIN", "fln=C:\\XFER.LOG"}));
    Write(dir, "command_line", "send-list", line({"sz", "@fl=C:\\LIST.TXT", "com=2", "bd=115200"}));
    Write(dir, "command_line", "receive-dir", line({"rz", "dd=C:\\IN", "dsz", "fln=C:\\XFER.LOG"}));
    Write(dir, "command_line", "xmodem-1k", line({"sxk", "bd=57600", "fnm=a.bin"}));

    // telnet_framing: cut byte, sizes byte, then the wire.
    Write(dir, "telnet_framing", "escaped-data",
          Bytes{3, 0x21} + Bytes("ab") + Bytes{Iac, Iac} + Bytes("cd"));
    // The cut after two bytes falls between Iac Do and its option. The sizes byte 0x10 leaves room
    // for one data byte per call.
    Write(dir, "telnet_framing", "options",
          Bytes{2, 0x10} + Bytes{Iac, Do, 0, Iac, Will, 3, Iac, Will, 1, Iac, Do, 24});
    // The cut at 5 falls inside the subnegotiation, just before 'v'. Of the last four command
    // bytes, Iac Iac is an escaped 255 and Iac Se is the end.
    Write(dir, "telnet_framing", "subnegotiation",
          Bytes{5, 0x00} + Bytes("x") + Bytes{Iac, Sb, 24, 0, 'v', 't', Iac, Iac, Iac, Se} +
              Bytes("y"));
}

} // namespace
} // namespace tvx::test

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_make_corpus <corpus directory>\n";
        return 2;
    }
    tvx::test::WriteAll(argv[1]);
    return 0;
}
