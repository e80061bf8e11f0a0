// Writes the seeds of fuzz_navi_data: navigation answers that fill every
// member the answer reader knows (the server list in both of its forms, the
// texts that hold JSON of their own: upload stores, location, log policy),
// the cached form the engine writes of the fullest one, and refusals beside
// them (no user id, a server entry of the wrong shape).

#include <cstdio>
#include <string>

#include "engine/src/navi/navi_data.h"
#include "tests/support/fuzz_seeds.h"

int main(int argc, char** argv) {
  using vlim::test::FuzzSeed;
  const std::string full =
      R"({"code":200,"userId":"user-1","serverAddr":[{"addr":"a.example:443","protocol":6,)"
      R"("weight":3},{"addr":"b.example:8443","protocol":1,"weight":1}],)"
      R"("voipCallInfo":"{\"strategy\":1}",)"
      R"("ossConfig":"[{\"qiniu\":\"up.q\",\"p\":\"2\"},{\"s3\":\"up.s\",\"p\":\"+1\"}]",)"
      R"("location":"{\"configure\":1,\"conversationTypes\":[1,\"2\",3],\"distanceFilter\":5,)"
      R"(\"maxParticipant\":9,\"refreshInterval\":3}",)"
      R"("openMp":1,"openAnti":true,"openUS":0,"grpMsgLimit":false,"historyMsg":1,)"
      R"("chatroomMsg":1,"joinMChrm":true,"type":0,"connPolicy":1,"aiAddr":"ai.example",)"
      R"("openTranslation":1,"openSpeech":0,"videoTimes":120,"extkitSwitch":1,"gifSize":2048,)"
      R"("openHttpDNS":0,"kvStorage":1,"logSwitch":1,)"
      R"("logPolicy":"{\"url\":\"log.example\",\"level\":3,\"itv\":60,\"times\":2}",)"
      R"("grpRRVer":2,"excludeLogTag":"L-a, L-b,,L-c","repairHisMsg":1,"ugMsg":1,"dc":"dc-1",)"
      R"("logServer":"logs.example","jwt":"token","openGzip":1,)"
      R"("active":{"addrs":[{"addr":"stats.example:443","protocol":1,"weight":2}]}})";
  const auto navi = vlim::NaviData::from_navi_str(full);
  const std::string cached = navi ? navi->to_json_string().value_or("") : "";
  const FuzzSeed seeds[] = {
      {"seed-answer-full", full},
      {"seed-answer-cached", cached},
      {"seed-answer-minimal", R"({"code":200,"userId":"u1"})"},
      {"seed-answer-server-list-v1",
       R"({"code":200,"userId":"u1","server":"A:1","bs":"  B:2 ,,A:1,C:3","openTLS":1,)"
       R"("activeServer":"stats.example"})"},
      {"seed-answer-no-user", R"({"code":200})"},
      {"seed-answer-bad-server",
       R"({"code":200,"userId":"u1","serverAddr":[{"addr":"a:1","protocol":1,"weight":1.5}]})"},
  };
  if (cached.empty()) {
    std::fprintf(stderr, "%s: the full answer does not read\n", argv[0]);
    return 1;
  }
  return vlim::test::write_fuzz_seeds(argc, argv, seeds);
}
