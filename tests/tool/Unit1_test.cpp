// The main window's menu: each item opens its window through the factory;
// the ten hotel items store their mode code first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyGlobals.h"
#include "Unit1.h"

namespace {

class TRecordingFactory : public IzkWindowFactory {
 public:
  void CreateReports() override { opened.push_back("Reports " + ReportsMode); }
  void CreateUpdateDatabase() override { opened.push_back("UpdateDatabase"); }
  void CreateBackup() override { opened.push_back("Backup"); }
  std::vector<std::string> opened;
};

TEST(Unit1, UtilitiesMenuOpensEachWindow) {
  TRecordingFactory factory;
  TForm1 form(factory);
  for (int i = 0; i < 12; ++i) form.UtilitiesClick(i);
  EXPECT_EQ((std::vector<std::string>{"UpdateDatabase", "Backup", "Reports 20", "Reports 21", "Reports 22",
                                      "Reports 23", "Reports 24", "Reports 25", "Reports 26", "Reports 27",
                                      "Reports 28", "Reports 29"}),
            factory.opened);
  EXPECT_EQ("29", ReportsMode);
  zkClearToolGlobals();
}

}  // namespace
