// Runs of datagrams in one segmented send, several runs in one call, and one
// send each where the kernel refuses: the receiver gets the same datagrams
// either way.
#include "platform/udp_send.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

struct Pair {
  int tx = -1, rx = -1;
  sockaddr_in to{};
  Pair() {
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);  // any free port
    socklen_t n = sizeof to;
    getsockname(rx, reinterpret_cast<sockaddr*>(&to), &n);
  }
  ~Pair() {
    close(tx);
    close(rx);
  }
  std::vector<std::vector<uint8_t>> Drain() {
    std::vector<std::vector<uint8_t>> all;
    pollfd p{rx, POLLIN, 0};
    while (poll(&p, 1, 200) == 1) {
      std::vector<uint8_t> d(70000);
      const ssize_t n = recv(rx, d.data(), d.size(), 0);
      d.resize(n > 0 ? static_cast<size_t>(n) : 0);
      all.push_back(d);
    }
    return all;
  }
};

// Datagrams of `segment` bytes, the last `last` bytes, each byte naming its
// datagram and place.
std::vector<uint8_t> Datagrams(size_t count, size_t segment, size_t last) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < count; ++i)
    for (size_t k = 0; k < (i + 1 == count ? last : segment); ++k)
      bytes.push_back(static_cast<uint8_t>(i * 31 + k));
  return bytes;
}

std::vector<std::vector<uint8_t>> Cut(const std::vector<uint8_t>& bytes, size_t segment) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < bytes.size(); at += segment)
    out.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + segment));
  return out;
}

TEST(UdpSendTest, SegmentedAndSingleSendsDeliverTheSameDatagrams) {
  struct Case {
    const char* what;
    size_t count, segment, last;
    bool refuse;  // SO_NO_CHECK: the kernel refuses segmentation on this socket
  } cases[] = {
      {"equal sizes", 7, 1316, 1316, false},
      {"a shorter last one", 5, 1328, 400, false},
      {"one datagram", 1, 1316, 1316, false},
      {"refused: one send each", 6, 1316, 200, true},
  };
  for (const Case& c : cases) {
    Pair pair;
    ASSERT_TRUE(platform::UdpSegmentationAvailable(pair.tx)) << "kernel without UDP_SEGMENT";
    if (c.refuse) {
      int on = 1;
      ASSERT_EQ(setsockopt(pair.tx, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    const auto bytes = Datagrams(c.count, c.segment, c.last);
    bool segmentation = true;
    const size_t left = platform::SendDatagrams(pair.tx, &pair.to, bytes.data(), bytes.size(),
                                                c.segment, &segmentation)
                            .datagrams;
    EXPECT_EQ(left, c.count) << c.what;
    EXPECT_EQ(segmentation, !c.refuse) << c.what;
    EXPECT_EQ(pair.Drain(), Cut(bytes, c.segment)) << c.what;
    // Once refused, the next run goes one by one straight away.
    if (c.refuse) {
      EXPECT_EQ(platform::SendDatagrams(pair.tx, &pair.to, bytes.data(), bytes.size(), c.segment,
                                        &segmentation)
                    .datagrams,
                c.count);
      EXPECT_EQ(pair.Drain(), Cut(bytes, c.segment));
    }
  }
}

TEST(UdpSendTest, ConnectedSocketSendsWithoutAnAddress) {
  Pair pair;
  ASSERT_EQ(connect(pair.tx, reinterpret_cast<sockaddr*>(&pair.to), sizeof pair.to), 0);
  const auto bytes = Datagrams(4, 1000, 10);
  bool segmentation = platform::UdpSegmentationAvailable(pair.tx);
  EXPECT_EQ(
      platform::SendDatagrams(pair.tx, nullptr, bytes.data(), bytes.size(), 1000, &segmentation)
          .datagrams,
      4u);
  EXPECT_EQ(pair.Drain(), Cut(bytes, 1000));
}

// Runs laid end to end in one block, datagram sizes given per run; each
// byte names its datagram and place.
struct Layout {
  std::vector<uint8_t> block;
  std::vector<platform::DatagramRun> runs;
  std::vector<std::vector<uint8_t>> datagrams;  // in order
  explicit Layout(const std::vector<std::vector<size_t>>& sizes) {
    for (const auto& run : sizes) {
      runs.push_back({block.size(), 0, run.front()});
      for (size_t n : run) {
        std::vector<uint8_t> d;
        for (size_t k = 0; k < n; ++k) d.push_back(static_cast<uint8_t>(datagrams.size() * 31 + k));
        block.insert(block.end(), d.begin(), d.end());
        runs.back().total += n;
        datagrams.push_back(d);
      }
    }
  }
};

std::vector<size_t> Times(size_t count, size_t size) {
  return std::vector<size_t>(count, size);
}

TEST(UdpSendTest, RunsOfOneSocketGoInOneCallInOrder) {
  std::vector<std::vector<size_t>> many;
  for (size_t i = 0; i < platform::kRunsMax + 5; ++i) many.push_back({100 + i});
  struct Case {
    const char* what;
    std::vector<std::vector<size_t>> runs;
    size_t calls;
    size_t dropped;  // trailing entries of `runs` the kernel refuses
  } cases[] = {
      // Sizes as elementary streams over RTP lay them out.
      {"runs of other sizes", {{1316, 740}, {567}, {1316, 189}, {1316, 1316, 740}}, 1, 0},
      {"more runs than one call takes", many, 2, 0},
      // 65 datagrams: more than one segmented message takes.
      {"a run too long to segment goes one by one", {{300}, Times(65, 100), {200}}, 67, 0},
  };
  for (const Case& c : cases) {
    Pair pair;
    ASSERT_TRUE(platform::UdpSegmentationAvailable(pair.tx)) << "kernel without UDP_SEGMENT";
    const Layout layout(c.runs);
    bool segmentation = true;
    const platform::SendResult sent =
        platform::SendDatagramRuns(pair.tx, &pair.to, layout.block.data(), layout.runs.data(),
                                   layout.runs.size(), &segmentation);
    EXPECT_EQ(sent.datagrams, layout.datagrams.size()) << c.what;
    EXPECT_EQ(sent.calls, c.calls) << c.what;
    EXPECT_TRUE(segmentation) << c.what;
    EXPECT_EQ(pair.Drain(), layout.datagrams) << c.what;
  }
}

TEST(UdpSendTest, ARefusedDatagramIsDroppedAndTheRestLeaves) {
  // Over the largest UDP message: the kernel takes none of it.
  Pair pair;
  const Layout layout({{300, 300}, {70000}, {200}});
  bool segmentation = platform::UdpSegmentationAvailable(pair.tx);
  ASSERT_TRUE(segmentation) << "kernel without UDP_SEGMENT";
  const platform::SendResult sent =
      platform::SendDatagramRuns(pair.tx, &pair.to, layout.block.data(), layout.runs.data(),
                                 layout.runs.size(), &segmentation);
  EXPECT_EQ(sent.datagrams, 3u);
  EXPECT_TRUE(segmentation);
  const std::vector<std::vector<uint8_t>> expected = {layout.datagrams[0], layout.datagrams[1],
                                                      layout.datagrams[3]};
  EXPECT_EQ(pair.Drain(), expected);
}

TEST(UdpSendTest, SegmentationRefusedInTheMiddleOfACallSendsTheRestOneByOne) {
  Pair pair;
  ASSERT_TRUE(platform::UdpSegmentationAvailable(pair.tx)) << "kernel without UDP_SEGMENT";
  int on = 1;  // SO_NO_CHECK: the kernel refuses segmentation on this socket
  ASSERT_EQ(setsockopt(pair.tx, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  // The single datagram leaves as one message; the segmented run after it is
  // refused.
  const Layout layout({{300}, {1000, 1000, 1000}, {500, 20}});
  bool segmentation = true;
  const platform::SendResult sent =
      platform::SendDatagramRuns(pair.tx, &pair.to, layout.block.data(), layout.runs.data(),
                                 layout.runs.size(), &segmentation);
  EXPECT_FALSE(segmentation);
  EXPECT_EQ(sent.datagrams, 6u);
  EXPECT_EQ(pair.Drain(), layout.datagrams);
}

}  // namespace
