// Channel files as dvbv5-scan writes them (tab-indented "KEY = VALUE" lines
// under "[CHANNEL NAME]"), one per delivery system, for the reader, the
// tuner and the importer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace dvbcore::fixtures {

// A terrestrial multiplex: two TV services (one with two audio tracks), a
// radio service, and a data service with no video or audio PIDs.
inline const char kDvbT[] =
    "# dvbv5-scan of a DVB-T multiplex at 490 MHz\n"
    "[Channel One]\n"
    "\tSERVICE_ID = 4164\n"
    "\tVIDEO_PID = 101\n"
    "\tAUDIO_PID = 102 106\n"  // a main and a second language track
    "\tPID_06 = 105\n"         // teletext
    "\tFREQUENCY = 490000000\n"
    "\tMODULATION = QAM/64\n"
    "\tBANDWIDTH_HZ = 8000000\n"
    "\tINVERSION = AUTO\n"
    "\tCODE_RATE_HP = 2/3\n"
    "\tCODE_RATE_LP = NONE\n"
    "\tGUARD_INTERVAL = 1/32\n"
    "\tTRANSMISSION_MODE = 8K\n"
    "\tHIERARCHY = NONE\n"
    "\tDELIVERY_SYSTEM = DVBT\n"
    "\n"
    "[News 24]\n"
    "\tSERVICE_ID = 4287\n"
    "\tVIDEO_PID = 201\n"
    "\tAUDIO_PID = 202\n"
    "\tFREQUENCY = 490000000\n"
    "\tMODULATION = QAM/64\n"
    "\tBANDWIDTH_HZ = 8000000\n"
    "\tINVERSION = AUTO\n"
    "\tCODE_RATE_HP = 2/3\n"
    "\tCODE_RATE_LP = NONE\n"
    "\tGUARD_INTERVAL = 1/32\n"
    "\tTRANSMISSION_MODE = 8K\n"
    "\tHIERARCHY = NONE\n"
    "\tDELIVERY_SYSTEM = DVBT\n"
    "\n"
    "[Radio Three]\n"
    "\tSERVICE_ID = 6720\n"
    "\tAUDIO_PID = 407\n"  // radio: no VIDEO_PID
    "\tFREQUENCY = 490000000\n"
    "\tMODULATION = QAM/64\n"
    "\tBANDWIDTH_HZ = 8000000\n"
    "\tINVERSION = AUTO\n"
    "\tCODE_RATE_HP = 2/3\n"
    "\tCODE_RATE_LP = NONE\n"
    "\tGUARD_INTERVAL = 1/32\n"
    "\tTRANSMISSION_MODE = 8K\n"
    "\tHIERARCHY = NONE\n"
    "\tDELIVERY_SYSTEM = DVBT\n"
    "\n"
    "[Guide Data]\n"
    "\tSERVICE_ID = 4352\n"  // data only: nothing to play
    "\tFREQUENCY = 490000000\n"
    "\tMODULATION = QAM/64\n"
    "\tBANDWIDTH_HZ = 8000000\n"
    "\tDELIVERY_SYSTEM = DVBT\n";

// A DVB-S2 transponder behind a universal LNB.
inline const char kDvbS2[] =
    "[Sat Channel HD]\n"
    "\tSERVICE_ID = 17500\n"
    "\tVIDEO_PID = 5500\n"
    "\tAUDIO_PID = 5502 5503 5504\n"
    "\tFREQUENCY = 11493750\n"  // kHz for satellites
    "\tINVERSION = AUTO\n"
    "\tSYMBOL_RATE = 22000000\n"
    "\tINNER_FEC = 2/3\n"
    "\tMODULATION = PSK/8\n"
    "\tPILOT = AUTO\n"
    "\tROLLOFF = 35\n"
    "\tPOLARIZATION = HORIZONTAL\n"
    "\tSTREAM_ID = 0\n"
    "\tDELIVERY_SYSTEM = DVBS2\n"
    "\tLNB = UNIVERSAL\n"
    "\tSAT_NUMBER = 0\n";

// A cable multiplex, keys written in lower case by hand.
inline const char kDvbC[] =
    "# cable, edited by hand\n"
    "[Cable Movies]\n"
    "\tdelivery_system = DVBC/ANNEX_A\n"
    "\tfrequency = 346000000\n"
    "\tsymbol_rate = 6900000\n"
    "\tinner_fec = NONE\n"
    "\tmodulation = QAM/256\n"
    "\tinversion = AUTO\n"
    "\tservice_id = 1001\n"
    "\tvideo_pid = 1011\n"
    "\taudio_pid = 1012\n";

// TEXT in a fresh file under the temporary folder; removed with the object.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& text) {
    path_ = std::string(::testing::TempDir()) + "dvbcore-" + name;
    for (char& c : path_)  // Windows takes '/' too, and the channel list looks for it
      if (c == '\\') c = '/';
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace dvbcore::fixtures
