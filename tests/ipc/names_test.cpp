// The id and command tables, whole: every assigned value with its
// enumerator and display name, and the fallback for everything else.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "corvane.h"

namespace {

// A row states one assignment twice: as the header's enumerator and as a number written out here.
// Renumbering an enumerator therefore shows up as a mismatch instead of moving the expectation
// along with it.
struct Entry {
  int enumerator;
  int value;
  // Compared character by character with the lookup's result, so case and spaces count.
  const char *name;
};

// Row order is free, since the rows are loaded into a map. An absent number, such as 9 or 134, is
// itself an expectation: the lookup must give the fallback there. A newly assigned id thus needs
// its row here.
const Entry kModules[] = {
    {eModIpcCore, 0, "ipc-core"},
    {eModVoip, 1, "voip"},
    {eModWeb, 2, "web"},
    {eModSnmp, 3, "snmp"},
    {eModConfigd, 4, "configd"},
    {eModNetworkd, 5, "networkd"},
    {eModSwitchd, 6, "switchd"},
    {eModUpgrade, 7, "upgrade"},
    {eModCli, 8, "cli"},
    {eModArmupd, 10, "armupd"},
    {eModClient069, 11, "client069"},
    {eModLua, 12, "lua"},
    {eModCfgClient069, 13, "cfgclient069"},
    {eModImonitor, 14, "imonitor"},
    {eModMaepd, 15, "maepd"},
    {eModDriverManager, 16, "driver manager"},
    {eModAtCmdSender, 17, "AT cmd sender"},
    {eModGetSetUpgradeStatus, 18, "get/set upgrade status"},
    {eModControl, 19, "control"},
    {eGrpVoip, 128, "voip group"},
    {eGrpNetwork, 129, "network group"},
    {eGrpSnmp, 130, "snmp group"},
    {eGrpSwitch, 131, "switch group"},
    {eGrpConfig, 132, "config group"},
    {eGrpMonitoring, 133, "monitoring group"},
    {eGrpSystem, 137, "system group"},
    {eGrpAllModules, 254, "all modules"},
};

// A command's name is its enumerator's name.
#define C(e, v) \
  { e, v, #e }
// The # operator takes each enumerator as spelled, so the row for eForsePPPoERoute expects exactly
// that text. Renaming an enumerator here changes the expected name too, and the lookup's text must
// follow. Gaps such as 50, 54 and 119 to 121 expect the fallback.
const Entry kCommands[] = {
    C(eGet, 1),
    C(eSet, 2),
    C(eResponse, 3),
    C(eNotify, 4),
    C(eSave, 5),
    C(eReRead, 6),
    C(eIpcErr, 7),
    C(eOk, 8),
    C(eError, 9),
    C(eMDIO_w, 10),
    C(eMDIO_r, 11),
    C(eUpdateSwitch, 12),
    C(eSwitch_status_get, 13),
    C(eSwitch_status_resp, 14),
    C(eUpdateRoutes, 15),
    C(eUpdateStaticRoutes, 16),
    C(eStopModule, 17),
    C(eSwitchConfigured, 18),
    C(eCmdAck, 19),
    C(eFxsMonitoring, 20),
    C(eDHCPParams, 21),
    C(eCmdStatPort, 22),
    C(eResStatPort, 23),
    C(eForsePPPoERoute, 24),
    C(eForseDefRoute, 25),
    C(eCmdMonitoring, 26),
    C(eResMonitoring, 27),
    C(eSwitchPrivate, 28),
    C(eMgmtIfGet, 29),
    C(eMgmtIfReply, 30),
    C(eInterfaceState, 31),
    C(eSetupDns, 32),
    C(eSetupStaticRoute, 33),
    C(eRebootDevice, 34),
    C(eVPNStatus, 35),
    C(eConfigStatus, 36),
    C(eUpgradeStatus, 37),
    C(eWPSControl, 38),
    C(eReset, 39),
    C(eStartPBC, 40),
    C(eStartPin2G, 41),
    C(eStartPin5G, 42),
    C(eWiFiOnOff, 43),
    C(eWPSUnlock, 44),
    C(eModemConnected, 45),
    C(eModemDisconnected, 46),
    C(eModemStatus, 47),
    C(eStartScanWiFi, 48),
    C(eStartScanWiFiAck, 49),
    C(eDHCPv6Params, 51),
    C(eRDNSSParams, 52),
    C(eDongleStatus, 53),
    C(eSipRegistration, 55),
    C(eSipRegistrationAck, 56),
    C(eSipUnregistration, 57),
    C(eSipUnregistrationAck, 58),
    C(eUpdateVoipStats, 61),
    C(eResetSipProfile, 62),
    C(eSetMoni, 65),
    C(ePPPManual, 66),
    C(eNetworkReady, 67),
    C(eNetworkNotReady, 68),
    C(eGetNetworkState, 69),
    C(eImonitorStatus, 71),
    C(eATCommand, 72),
    C(eKeyPhone, 73),
    C(eUpdatePortsStatus, 74),
    C(eNeedDettach, 75),
    C(eNetworkNotify, 76),
    C(eSavePhoneBook, 77),
    C(eRestorePhoneBook, 78),
    C(eDDNSStatus, 79),
    C(eChangedCredentials, 80),
    C(eUpdateRegistrateStatus, 81),
    C(eCallRinging, 82),
    C(eCallTalking, 83),
    C(eCallStart, 84),
    C(eCallEnd, 85),
    C(eTimeChanged, 86),
    C(eCallReceiveInvite, 87),
    C(eCallSendInvite, 88),
    C(eCallTrying, 89),
    C(eStartSound, 90),
    C(eStopSound, 91),
    C(eDialStart, 92),
    C(eDialStop, 93),
    C(eNotifyResponse, 94),
    C(eGenerateDTMF, 97),
    C(eResponseGenerateDTMF, 98),
    C(eResponseDTMFSeq, 99),
    C(eDetectDTMF, 100),
    C(eResponseDetectDTMF, 101),
    C(eReceiveSIPMessage, 102),
    C(eSendSIPMessage, 103),
    C(eSavePhoneMessages, 104),
    C(eRestorePhoneMessages, 105),
    C(eSIPMessageReply, 106),
    C(eMaxNumberOfCalls, 107),
    C(eUpdateLLDPNetworkPolicy, 108),
    C(eUpdatePhoneBook, 109),
    C(eNotifyVoiceMail, 110),
    C(eAutoAnswer, 111),
    C(eCallHide, 112),
    C(eGetRemotePhoneBook, 113),
    C(eNotifyBLF, 114),
    C(eNotifyRAS, 115),
    C(eCallState, 116),
    C(eVoipStarted, 117),
    C(eControl, 118),
    C(eDowngradeConfig, 122),
    C(eCheckSync, 125),
};
#undef C

// Every value from -1 to 256 (and far outside) gets its name or the
// fallback; every enumerator has the value of its row.
void CheckWholeTable(const Entry *table, size_t count,
                     const char *(*lookup)(int), const char *fallback) {
  std::map<int, std::string> assigned;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(table[i].enumerator, table[i].value) << table[i].name;
    // A repeated value overwrites the earlier row without complaint; the size check after the loop
    // is what reveals it.
    assigned[table[i].value] = table[i].name;
  }
  // Two rows with the value 20, for example, would leave the map one entry short of count.
  EXPECT_EQ(assigned.size(), count);
  for (int id = -1; id <= 256; ++id) {
    // Using find leaves the map unchanged for a gap, where operator[] would insert an empty name.
    // Among the modules, 10 finds "armupd", while 9 reaches end() and expects the fallback.
    auto it = assigned.find(id);
    EXPECT_STREQ(lookup(id),
                 it == assigned.end() ? fallback : it->second.c_str())
        << "id " << id;
    // On char pointers EXPECT_EQ compares addresses, not text, so two calls with one id must
    // return the same pointer. The text comparison above would not notice a difference.
    EXPECT_EQ(lookup(id), lookup(id)) << "same text for id " << id;
  }
  // These catch a lookup that cuts the id to its low byte: 512 would become 0 and -255 would
  // become 1, both assigned in the module table. The lowest int is written as a subtraction to
  // keep every list element an int, as the braced list requires.
  for (int id : {-256, -255, 511, 512, 0x7FFFFFFF, -0x7FFFFFFF - 1})
    EXPECT_STREQ(lookup(id), fallback) << "id " << id;
}

// The row count is taken here because the table is still an array; inside the checker it is only a
// pointer. Modules and groups share one lookup and one fallback text.
TEST(IpcNames, ModuleAndGroupIds) {
  CheckWholeTable(kModules, sizeof kModules / sizeof kModules[0],
                  getStringIpcModule, "unknown ipc mod or group");
}

// Unlike the module table, this one has no row for 0, so 0 must give the fallback.
TEST(IpcNames, CommandCodes) {
  CheckWholeTable(kCommands, sizeof kCommands / sizeof kCommands[0],
                  getStringIpcCmd, "unknown ipc command");
}

}  // namespace
