/*
 * Runs the certificate store and key container commands through the main window's menu and checks
 * the listings, the boxes and the files they leave. A command with a dialog doesn't return until
 * the dialog closes, so a script is registered first and acts on the dialog from inside the
 * command. Many tests begin with makeContainer, which puts two certificates into the store: entry
 * 0 for the signature key, entry 1 for the exchange key. Indexes and counts rely on the store
 * being empty when a test starts. Where it can, a test lets the openssl program check keys,
 * signatures and messages independently.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <QApplication>
#include <QWidget>

#include "app/command_ids.h"
#include "dialog_script.h"
#include "gui_support/user_keys.h"
#include "key_fixture.h"

namespace {

using dialog_script::expectDialog;
using dialog_script::InDialog;
using dialog_script::press;
using dialog_script::state;

class StoreCommandsTest : public KeyWindowTest {
 protected:
  // A command that opens a dialog, with the script acting on it.
  void commandWithDialog(unsigned item, std::function<void(InDialog&)> script) {
    // Has to come before the command, which blocks in the dialog. Waiting is stopped afterwards in
    // case no dialog came, so that the script can't act on a later one.
    const UINT_PTR timer = expectDialog(std::move(script));
    command(item);
    dialog_script::stopWaiting(timer);
  }
  // Key pairs and their two certificates in container `name`, as the user
  // asks for them; the main window must be blocked meanwhile.
  void makeContainer(const std::string& name) {
    // The script may capture by reference because it runs while commandWithDialog is still on the
    // stack.
    commandWithDialog(cmd::generateContainerKeyPairs, [&](InDialog& dlg) {
      EXPECT_EQ(dlg.title, "Create a key pair and certificate");
      EXPECT_FALSE(IsWindowEnabled(hwnd)) << "the window waits for the dialog";
      // Closing the window under the command is refused.
      SendMessageA(hwnd, WM_CLOSE, 0, 0);
      EXPECT_TRUE(IsWindow(hwnd));
      // A failed ASSERT leaves only the script, before ok is pressed, and not the test. The checks
      // of state() after the command are there to notice that.
      ASSERT_EQ(dlg.textBoxes.size(), 3u);
      EXPECT_EQ(dlg.textBoxes[0]->getText(), "key_contain_100");
      EXPECT_EQ(dlg.textBoxes[1]->getText(), "1024");
      EXPECT_EQ(dlg.textBoxes[2]->getText(), "MY");
      // Size and store name stay as offered: 1024 bits, hence the 128-byte RSA blocks in later
      // tests, and the store "MY" that the fetch and remove commands read.
      dlg.textBoxes[0]->setText(name);
      press(dlg.okButton);
    });
    ASSERT_EQ(state().shown, 1);
    ASSERT_FALSE(state().leftOpen);
    EXPECT_TRUE(IsWindowEnabled(hwnd));
  }
  // Writes the DER to a file in the test's directory, lets openssl convert it, and returns the
  // path of the PEM for use in further openssl calls.
  std::string pem(const std::string& name, const qv::ByteVector& der) {
    const std::string path = (dir / name).string();
    openssl({"x509", "-inform", "DER", "-in", file(name + ".der", der), "-out", path});
    return path;
  }
  // Picks entry `index` of the certificate choice and confirms.
  static std::function<void(InDialog&)> chooseEntry(int index, std::vector<std::string>* names = nullptr) {
    // The index and the pointer are copied into the script, but the vector behind names has to
    // live until the command returns. Names are appended, so pass an empty vector to count them.
    return [index, names](InDialog& dlg) {
      ASSERT_EQ(dlg.comboBoxes.size(), 1u);
      if (names) {
        // The entries are read before the choice is confirmed, since the combo box is gone once ok
        // closes the dialog.
        const int count = static_cast<int>(SendMessageA(dlg.comboBoxes[0]->handle(), CB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) names->push_back(dlg.comboBoxes[0]->getItemText(i));
      }
      dlg.comboBoxes[0]->setCurrentIndex(index);
      press(dlg.okButton);
    };
  }
};

TEST_F(StoreCommandsTest, EnumerateNamesTheProviderAndListsItsAlgorithms) {
  command(cmd::enumerateAlgorithms);
  const std::string out = text(vekt::kOutDat);
  // rfind with position 0 looks only at the start of the text, so a result of 0 means "begins
  // with". The other tests here use it the same way.
  EXPECT_EQ(out.rfind("Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)\r\n\r\n", 0), 0u) << out;
  for (const char* line :
       {"\r\n  AES 128 of bitlen 128\r\n", "\r\n  3DES TWO KEY of bitlen 112\r\n", "\r\n  SHA-256 of bitlen 256\r\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(StoreCommandsTest, OcspIsNotThere) {
  command(cmd::ocspVerify);
  EXPECT_EQ(text(vekt::kOutDat), "Not implemented for WinXP\r\n");
}

TEST_F(StoreCommandsTest, AnEmptyStoreOpensNoDialog) {
  // One script watches both commands; it fails the test if either opens a dialog. That is why
  // waiting ends only after the second.
  const UINT_PTR timer = expectDialog([](InDialog&) { ADD_FAILURE() << "no dialog expected"; });
  command(cmd::fetchFromMyStore);
  EXPECT_EQ(text(vekt::kOutDat), "No certificates available.");
  command(cmd::removeFromMyStore);
  EXPECT_EQ(text(vekt::kOutDat), "No certificates to remove\r\n");
  dialog_script::stopWaiting(timer);
  EXPECT_EQ(state().shown, 0);
}

TEST_F(StoreCommandsTest, ContainerPairsAndTheirCertificates) {
  makeContainer("test_container");
  const std::string out = text(vekt::kOutDat);
  // The exchange pair is made before the signature pair, and both report the size and container
  // given in the dialog.
  EXPECT_EQ(out.rfind("Creating a KEYX key pair of size 1024 in Key Container test_container: Ok.\r\n"
                      "Creating a SIGN key pair of size 1024 in Key Container test_container: Ok.\r\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("New Certificate generated"), std::string::npos);
  // The signature key's certificate is self-signed and in CERT.
  const std::string self = pem("sign.pem", bytes(vekt::kCert));
  // -check_ss_sig makes openssl verify the certificate's signature on itself, which it otherwise
  // skips for a self-signed one; -partial_chain accepts it as the anchor.
  EXPECT_EQ(openssl({"verify", "-partial_chain", "-check_ss_sig", "-CAfile", self, self}), self + ": OK\n");

  command(cmd::viewMyStore);
  const std::string view = text(vekt::kOutDat);
  const std::size_t separator = view.find("\r\n--------\r\n");
  ASSERT_NE(separator, std::string::npos) << view;
  EXPECT_NE(view.find("QPL_KeyX"), std::string::npos);
  EXPECT_NE(view.find("Container= test_container"), std::string::npos) << view;

  // Fetch each certificate: the exchange key's was issued by the signature key's.
  std::vector<std::string> names;
  commandWithDialog(cmd::fetchFromMyStore, chooseEntry(1, &names));
  // Exactly the two certificates of makeContainer; a further one would shift the indexes used
  // below.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(text(vekt::kOutDat), names[1] + " placed in [CERT].\r\n");
  const std::string keyx = pem("keyx.pem", bytes(vekt::kCert));
  EXPECT_NE(openssl({"x509", "-in", keyx, "-noout", "-subject"}).find("QPL_KeyX"), std::string::npos);
  // Issued by the signature key: its certificate has no CA marks for
  // OpenSSL's path check, so the signature is checked here.
  setBytes(vekt::kInDat, bytes(vekt::kCert));
  setBytes(vekt::kCert, asBytes(openssl({"x509", "-in", self, "-outform", "DER"})));
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat), "Cert in [CERT] signed the cert in [IN].\r\n");

  // Its public key is the exchange key's, the certificate's own.
  commandWithDialog(cmd::fetchPublicKeyFromMyStore, chooseEntry(1));
  EXPECT_EQ(text(vekt::kOutDat), names[1] + " AT_KEYEXCHANGE public placed in [PUBKEY].\r\n");
  // Blob and certificate are different encodings, so the moduli are compared: equal moduli mean
  // the same RSA key.
  EXPECT_EQ(openssl({"rsa", "-pubin", "-inform", "MSBLOB", "-in", file("pub.blob", bytes(vekt::kPubKey)), "-noout",
                     "-modulus"}),
            openssl({"x509", "-in", keyx, "-noout", "-modulus"}));

  // Cancelling a choice changes nothing.
  setText(vekt::kOutDat, "kept");
  commandWithDialog(cmd::fetchFromMyStore, [](InDialog& dlg) { press(dlg.cancelButton); });
  EXPECT_EQ(text(vekt::kOutDat), "kept");
}

// The choice of a certificate, and the Import dialog, as the keyboard
// works them: the first field has the keyboard when the dialog opens,
// Enter presses the focused button, else "ok", from the combo box too.
TEST_F(StoreCommandsTest, CertificateDialogsAnswerTheKeyboard) {
  makeContainer("keys");
  // The main window is made active first, so that the dialog has to take the keyboard from it as
  // it would for a user.
  user_keys::activate(qv::ui::widgetOf(hwnd));
  // Waits until the dialog is the active window before typing; keys sent earlier would go to
  // whatever had the focus. The list is captured by value because the script outlives this call.
  auto typing = [](std::vector<std::string> keys) {
    return [keys](InDialog& dlg) {
      QWidget* window = qv::ui::widgetOf(dlg.handle());
      ASSERT_TRUE(user_keys::waitFor([&] { return QApplication::activeWindow() == window; }))
          << "the dialog has the keyboard when it opens";
      user_keys::type(keys);
    };
  };
  std::vector<std::string> names;
  // This first fetch only collects the names that the keyboard choices are compared with.
  commandWithDialog(cmd::fetchFromMyStore, chooseEntry(0, &names));
  ASSERT_EQ(names.size(), 2u);
  // Down moves from entry 0, selected on opening, to entry 1; Return then confirms from within the
  // combo box.
  commandWithDialog(cmd::fetchFromMyStore, typing({"Down", "Return"}));
  EXPECT_FALSE(state().leftOpen);
  EXPECT_EQ(text(vekt::kOutDat), names[1] + " placed in [CERT].\r\n");
  // Return alone takes entry 0, the signature key's certificate, so the key is reported as
  // AT_SIGNATURE.
  commandWithDialog(cmd::fetchPublicKeyFromMyStore, typing({"Return"}));
  EXPECT_EQ(text(vekt::kOutDat), names[0] + " AT_SIGNATURE public placed in [PUBKEY].\r\n");
  setText(vekt::kInDat, "content");
  commandWithDialog(cmd::signedMessageWithStoreKey, typing({"Return"}));
  // The object identifier of CMS signed data, shown in the listing of the message just made.
  EXPECT_NE(text(vekt::kOutDat).find("1.2.840.113549.1.7.2"), std::string::npos) << "signed";

  setText(vekt::kOutDat, "kept");
  // One Tab from the name field reaches cancel. With a second one, below, Return confirms, and the
  // typed name has to show up in the listing.
  commandWithDialog(cmd::importKeyUnderCertificate, typing({"Tab", "Return"}));
  EXPECT_FALSE(state().leftOpen);
  EXPECT_EQ(text(vekt::kOutDat), "kept") << "Enter on cancel cancels";
  commandWithDialog(cmd::importKeyUnderCertificate, typing({"k", "e", "y", "s", "Tab", "Tab", "Return"}));
  // Only the beginning is compared: it proves that the dialog was confirmed with the typed name,
  // whatever the import itself says.
  EXPECT_EQ(text(vekt::kOutDat).rfind("Importing an exported key under KEYX of Key Container keys: ", 0), 0u)
      << text(vekt::kOutDat);

  commandWithDialog(cmd::removeFromMyStore, typing({"Down", "Return"}));
  EXPECT_EQ(text(vekt::kOutDat), names[1] + " was removed.\r\n");
}

// A certificate added from CERT names the container "MY", which holds no key.
TEST_F(StoreCommandsTest, FetchingAKeyThatIsNotThereSaysWhyAndKeepsPubkey) {
  // A certificate from the fixtures comes without a private key, so the store can list it but no
  // container can supply its key.
  setBytes(vekt::kCert,
           asBytes(openssl({"x509", "-in", QV_FIXTURES_DIR "/piv-golden/dig-sig.crt", "-outform", "DER"})));
  command(cmd::addToMyStore);
  setText(vekt::kPubKey, "kept");
  std::vector<std::string> names;
  commandWithDialog(cmd::fetchPublicKeyFromMyStore, chooseEntry(0, &names));
  ASSERT_EQ(names.size(), 1u);
  const std::string out = text(vekt::kOutDat);
  EXPECT_EQ(out.rfind("The key container named by " + names[0] + " could not be opened: ", 0), 0u) << out;
  EXPECT_EQ(out.find("public placed"), std::string::npos) << out;
  // 29 is the length of the expected ending, with CR LF counted as two.
  EXPECT_EQ(out.substr(out.size() - 29), "[PUBKEY] is left as it was.\r\n") << out;
  EXPECT_EQ(text(vekt::kPubKey), "kept");
}

// Where each dialog of the menu opens, with the main window at its start
// place and at the screen's right and bottom edges: wholly on the screen,
// and a choice's combo box one row tall inside the dialog.
TEST_F(StoreCommandsTest, EveryDialogOpensOnTheScreenAndShowsItsChoice) {
  // Without certificates the commands that offer a choice report so and open no dialog; there
  // would be nothing to measure.
  makeContainer("placed");
  RECT screen{};
  GetWindowRect(GetDesktopWindow(), &screen);
  RECT start{};
  GetWindowRect(hwnd, &start);
  const int width = start.right - start.left;
  const int height = start.bottom - start.top;
  struct Place {
    const char* name;
    int x, y;
  };
  const Place places[] = {{"start", start.left, start.top},
                          {"right and bottom edges", screen.right - width, screen.bottom - height}};
  const unsigned items[] = {cmd::fetchFromMyStore,         cmd::fetchPublicKeyFromMyStore,
                            cmd::removeFromMyStore,        cmd::generateContainerKeyPairs,
                            cmd::exportSymmetricKeyToFile, cmd::signedMessageWithStoreKey,
                            cmd::importKeyUnderCertificate};
  for (const Place& place : places) {
    ASSERT_TRUE(MoveWindow(hwnd, place.x, place.y, width, height, TRUE));
    for (unsigned item : items) {
      SCOPED_TRACE(std::string(place.name) + ", item " + std::to_string(item));
      // Filled in by the script. If no dialog opens it stays all zero, which could pass the four
      // edge checks, so the last check asks for a width above zero.
      RECT shown{};
      // True for dialogs without a combo box. With one, it is false until the checks are through,
      // so an ASSERT that ends the script early is noticed after the command.
      bool comboChecked = true;
      commandWithDialog(item, [&](InDialog& dlg) {
        GetWindowRect(dlg.handle(), &shown);
        for (auto* combo : dlg.comboBoxes) {
          comboChecked = false;
          QWidget* field = qv::ui::widgetOf(combo->handle());
          ASSERT_NE(field, nullptr);
          // Qt places the field relative to its parent; mapToGlobal turns that into screen
          // coordinates, the ones GetWindowRect uses.
          const QRect onScreen(field->mapToGlobal(QPoint(0, 0)), field->size());
          const RECT box = [&] {
            RECT r{};
            GetWindowRect(dlg.handle(), &r);
            return r;
          }();
          // The ok button serves as the measure of one row, with eight pixels to spare; a combo
          // box sized by its open list would be far taller.
          EXPECT_LE(field->height(), dlg.okButton->getSize().y + 8) << "one row tall";
          EXPECT_GE(onScreen.top(), box.top);
          EXPECT_LE(onScreen.bottom(), box.bottom) << "its text inside the dialog";
          comboChecked = true;
        }
        // Cancel leaves store and containers as they were. The loop needs this: a confirmed
        // removal would take away the entries the following dialogs show.
        press(dlg.cancelButton);
      });
      EXPECT_EQ(state().shown, 1);
      EXPECT_TRUE(comboChecked);
      EXPECT_GE(shown.left, screen.left);
      EXPECT_GE(shown.top, screen.top);
      EXPECT_LE(shown.right, screen.right);
      EXPECT_LE(shown.bottom, screen.bottom);
      EXPECT_GT(shown.right - shown.left, 0);
    }
  }
}

TEST_F(StoreCommandsTest, TripleDesKeyUnderTheContainersExchangeKey) {
  makeContainer("des_container");
  commandWithDialog(cmd::exportSymmetricKeyToFile, [](InDialog& dlg) {
    EXPECT_EQ(dlg.title, "Create symmetric keys");
    ASSERT_FALSE(dlg.textBoxes.empty());
    dlg.textBoxes[0]->setText("des_container");
    press(dlg.okButton);
  });
  EXPECT_EQ(text(vekt::kOutDat),
            "Creating a DES3 key encrypted by KEYX of Key Container des_container: GetUserKey ok\r\n"
            "GenKey ok\r\nExportKey ok\r\nImportKey ok\r\n");
  const qv::ByteVector blob = bytes(vekt::kSymKey);
  // The key blob has 8 bytes of header and 4 of algorithm id, then the DES key encrypted with the
  // 1024-bit exchange key: 1024 / 8 = 128 bytes.
  EXPECT_EQ(blob.size(), 12u + 128u);
  // The file is issuer.3des inside the chosen folder (the current one).
  std::ifstream in((dir / "issuer.3des").string(), std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), asString(blob));
  // The mask drops the special bits and leaves the rwx bits, which have to be exactly 0600.
  EXPECT_EQ(std::filesystem::status(dir / "issuer.3des").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "a key file is the user's alone";
  EXPECT_EQ(status(), "The key was written to " + (dir / "issuer.3des").string() + ".");

  // The exported blob goes back in through the import command: only the container that encrypted
  // it can open it.
  setBytes(vekt::kInDat, blob);
  commandWithDialog(cmd::importKeyUnderCertificate, [](InDialog& dlg) {
    dlg.textBoxes[0]->setText("des_container");
    press(dlg.okButton);
  });
  EXPECT_EQ(text(vekt::kOutDat),
            "Importing an exported key under KEYX of Key Container des_container: GetUserKey ok\r\nImportKey ok\r\n");

  // A key file that cannot be written is reported; the key is in SYMKEY all the same.
  std::filesystem::remove(dir / "issuer.3des");
  // A directory under the key file's name makes opening it for writing fail whatever rights the
  // user has. The file from the first export has to go first.
  std::filesystem::create_directory(dir / "issuer.3des");
  commandWithDialog(cmd::exportSymmetricKeyToFile, [](InDialog& dlg) {
    dlg.textBoxes[0]->setText("des_container");
    press(dlg.okButton);
  });
  // The failed write stands between a good export and a good import: it is reported but doesn't
  // stop the command.
  EXPECT_NE(text(vekt::kOutDat)
                .find("ExportKey ok\r\nCould not write the key to " + (dir / "issuer.3des").string() +
                      ": Is a directory\r\nImportKey ok\r\n"),
            std::string::npos)
      << text(vekt::kOutDat);
  EXPECT_EQ(bytes(vekt::kSymKey).size(), 140u);
  EXPECT_EQ(status(), "The key could NOT be written to " + (dir / "issuer.3des").string() + ": Is a directory.");

  // A folder's name is told as the file system writes it.
  const std::filesystem::path own = dir / "cl\xc3\xa9s \xe6\x97\xa5";
  std::filesystem::create_directory(own);
  // The dialog's folder field isn't touched, so the key file goes to the current directory, which
  // is switched for this one command and then set back.
  std::filesystem::current_path(own);
  commandWithDialog(cmd::exportSymmetricKeyToFile, [](InDialog& dlg) {
    dlg.textBoxes[0]->setText("des_container");
    press(dlg.okButton);
  });
  std::filesystem::current_path(dir);
  EXPECT_TRUE(std::filesystem::is_regular_file(own / "issuer.3des"));
  EXPECT_EQ(status(), "The key was written to " + (own / "issuer.3des").string() + ".");

  // Three bytes are shorter than the 12-byte blob header, so the import fails although the
  // container's key was found.
  setText(vekt::kInDat, "01 02 03");
  commandWithDialog(cmd::importKeyUnderCertificate, [](InDialog& dlg) {
    dlg.textBoxes[0]->setText("des_container");
    press(dlg.okButton);
  });
  EXPECT_NE(text(vekt::kOutDat).find("ImportKey Failed.\r\n"), std::string::npos) << text(vekt::kOutDat);
}

// A size no RSA key pair can have is refused before anything is made: the
// listing says why and which sizes are taken, and no container appears.
TEST_F(StoreCommandsTest, AKeySizeNoKeyCanHaveIsRefusedSayingWhichAreTaken) {
  const std::string taken =
      " can't be made: RSA key pairs are 384 to 16384 bits, in steps of 8. Nothing was generated.\r\n";
  // 383 and 385 surround the smallest size: one is below it, the other off the step of 8. 16392 is
  // one step past the largest. 66560 is 65536 + 1024 and would pass as 1024 if cut to 16 bits.
  for (const char* size : {"0", "-8", "100", "383", "385", "16392", "66560", "99999"}) {
    SCOPED_TRACE(size);
    const std::string container = std::string("sized_") + size;
    // A mark in CERT, which a successful run would replace by the new certificate.
    setText(vekt::kCert, "01 02");
    commandWithDialog(cmd::generateContainerKeyPairs, [&](InDialog& dlg) {
      dlg.textBoxes[0]->setText(container);
      dlg.textBoxes[1]->setText(size);
      press(dlg.okButton);
    });
    EXPECT_EQ(text(vekt::kOutDat), std::string("A key bit size of ") + size + taken);
    EXPECT_EQ(text(vekt::kCert), "01 02");
    HCRYPTPROV provider = 0;
    // Without CRYPT_NEWKEYSET the call opens an existing container and makes none, so its failure
    // shows that the refused command left nothing behind.
    EXPECT_FALSE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_RSA_AES, 0))
        << "the container was made";
    if (provider) CryptReleaseContext(provider, 0);
  }
  // The smallest size taken makes both pairs.
  commandWithDialog(cmd::generateContainerKeyPairs, [](InDialog& dlg) {
    dlg.textBoxes[0]->setText("smallest");
    dlg.textBoxes[1]->setText("384");
    press(dlg.okButton);
  });
  const std::string out = text(vekt::kOutDat);
  EXPECT_EQ(out.rfind("Creating a KEYX key pair of size 384 in Key Container smallest: Ok.\r\n"
                      "Creating a SIGN key pair of size 384 in Key Container smallest: Ok.\r\n",
                      0),
            0u)
      << out;
}

TEST_F(StoreCommandsTest, SignedMessageWithAStoreKeyVerifiesWithOpenssl) {
  makeContainer("sig_container");
  std::vector<std::string> names;
  // Kept here because the command replaces the content in IN by the signed message.
  const qv::ByteVector content = asBytes("card holder unique identifier");
  setBytes(vekt::kInDat, content);
  // Entry 0 is the signature key's certificate.
  commandWithDialog(cmd::signedMessageWithStoreKey, chooseEntry(0, &names));
  const qv::ByteVector message = bytes(vekt::kInDat);
  // The signed message carries the content inside, so it has to be longer. If signing failed, the
  // listing printed here says why.
  ASSERT_GT(message.size(), content.size()) << text(vekt::kOutDat);
  EXPECT_EQ(bytes(vekt::kPubKey), message);
  EXPECT_NE(text(vekt::kOutDat).find("1.2.840.113549.1.7.2"), std::string::npos) << "the DER listing";
  const std::string anchor = pem("sign.pem", bytes(vekt::kCert));
  // The signer is self-signed and not marked for mail, so it is named as the anchor itself, and
  // -purpose any lifts the demand for an S/MIME certificate.
  const PeerRun run = runPeer({"openssl", "cms", "-verify", "-inform", "DER", "-in", file("m.der", message), "-CAfile",
                               anchor, "-partial_chain", "-purpose", "any"});
  EXPECT_EQ(run.exitCode, 0);
  // openssl writes out the signed content once it has verified, so this compares what was signed
  // with what was put in.
  EXPECT_EQ(run.out, asString(content));
}

TEST_F(StoreCommandsTest, AddAndRemoveCertificates) {
  setText(vekt::kCert, "");
  command(cmd::addToMyStore);
  EXPECT_EQ(text(vekt::kOutDat), "No Certificate in [CERT].");

  // Not empty, but not a certificate either: 30 30 reads as a SEQUENCE of 48 bytes with thousands
  // more behind it. This reaches the format check, which the empty box above doesn't.
  setBytes(vekt::kCert, qv::ByteVector(8000, 0x30));
  command(cmd::addToMyStore);
  EXPECT_EQ(text(vekt::kOutDat), "Invalid certificate format in [CERT]\r\n");

  openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", (dir / "k.pem").string(), "-subj",
           "/CN=Added One", "-days", "2", "-outform", "DER", "-out", (dir / "c.der").string()});
  std::ifstream in((dir / "c.der").string(), std::ios::binary);
  std::stringstream der;
  der << in.rdbuf();
  setBytes(vekt::kCert, asBytes(der.str()));
  command(cmd::addToMyStore);
  EXPECT_EQ(text(vekt::kOutDat).rfind(" IssuerName= ", 0), 0u) << text(vekt::kOutDat);

  std::vector<std::string> names;
  // The text must survive a cancelled removal, and the single entry found by the next command
  // shows that the certificate did too.
  setText(vekt::kOutDat, "kept");
  commandWithDialog(cmd::removeFromMyStore, [&](InDialog& dlg) {
    EXPECT_EQ(dlg.labels, std::vector<std::string>{"Delete:"});
    press(dlg.cancelButton);
  });
  EXPECT_EQ(text(vekt::kOutDat), "kept");

  commandWithDialog(cmd::removeFromMyStore, chooseEntry(0, &names));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find("Added One"), std::string::npos);
  EXPECT_EQ(text(vekt::kOutDat), names[0] + " was removed.\r\n");
  // The store is empty again, so the fetch reports it instead of opening a dialog; no script is
  // needed.
  command(cmd::fetchFromMyStore);
  EXPECT_EQ(text(vekt::kOutDat), "No certificates available.");

  // A store that cannot be written: the add says it failed.
  const std::string notAFolder = file("stores-file", {1});
  setenv("QV_SETTING_CRYPTO_STORE_DIR", notAFolder.c_str(), 1);
  command(cmd::addToMyStore);
  EXPECT_NE(text(vekt::kOutDat).find("Could not add the certificate to the store MY\r\n"), std::string::npos)
      << text(vekt::kOutDat);
}

TEST_F(StoreCommandsTest, SymmetricKeyWrappedUnderTheCertificate) {
  const std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string();
  // -nodes leaves the private key without a passphrase, so pkeyutl can use it below without
  // asking.
  openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-subj", "/CN=Wrapper", "-days", "2",
           "-out", cert});
  setBytes(vekt::kCert, asBytes(openssl({"x509", "-in", cert, "-outform", "DER"})));
  const qv::ByteVector symkey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  setBytes(vekt::kSymKey, symkey);
  command(cmd::exportUnderCertificate);
  const qv::ByteVector blob = bytes(vekt::kOutDat);
  ASSERT_EQ(blob.size(), 12u + 128u) << text(vekt::kOutDat);
  // CryptoAPI stores the RSA block with its lowest byte first and openssl expects the highest
  // first. The 12 header bytes are cut off and the remaining 128 reversed.
  const qv::ByteVector body = reversedBytes(qv::ByteVector(blob.begin() + 12, blob.end()));
  // Decrypting with the private key has to give exactly the 16 key bytes from SYMKEY, which shows
  // that the padding was right too.
  EXPECT_EQ(openssl({"pkeyutl", "-decrypt", "-inkey", key}, asString(body)), asString(symkey));

  setText(vekt::kCert, "");
  command(cmd::exportUnderCertificate);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Invalid certificate format in [CERT].\r\n", 0), 0u) << text(vekt::kOutDat);
}

}  // namespace

namespace {

// Enveloped messages to the exchange key's certificate: made by OpenSSL or
// here, opened with the key behind the certificate in "MY".
TEST_F(StoreCommandsTest, CmsDecryptWithTheKeyOfAStoreCertificate) {
  makeContainer("cms_container");
  // Entry 1 is the exchange key's certificate, the one meant for encryption. It stays in CERT and
  // is also the recipient when cmsEncrypt runs below.
  commandWithDialog(cmd::fetchFromMyStore, chooseEntry(1));
  const qv::ByteVector recipient = bytes(vekt::kCert);
  const std::string recipientPem = pem("keyx.pem", recipient);
  ASSERT_NE(openssl({"x509", "-in", recipientPem, "-noout", "-subject"}).find("QPL_KeyX"), std::string::npos);

  const qv::ByteVector data = patternBytes(2000);
  const std::string enveloped =
      openssl({"cms", "-encrypt", "-binary", "-outform", "DER", "-des3", recipientPem}, asString(data));
  setBytes(vekt::kInDat, asBytes(enveloped));
  command(cmd::cmsDecrypt);
  EXPECT_EQ(bytes(vekt::kOutDat), data) << text(vekt::kOutDat);

  setBytes(vekt::kInDat, data);
  command(cmd::cmsEncrypt);
  // Encryption leaves the message in OUT_DAT and decryption reads IN, so it has to be moved over
  // between the two commands.
  setBytes(vekt::kInDat, bytes(vekt::kOutDat));
  command(cmd::cmsDecrypt);
  EXPECT_EQ(bytes(vekt::kOutDat), data) << text(vekt::kOutDat);

  // OAEP key transport, with SHA-1 and with SHA-256.
  for (const char* md : {"sha1", "sha256"}) {
    const std::string oaep =
        openssl({"cms", "-encrypt", "-binary", "-outform", "DER", "-aes128", "-recip", recipientPem, "-keyopt",
                 "rsa_padding_mode:oaep", "-keyopt", std::string("rsa_oaep_md:") + md},
                asString(data));
    setBytes(vekt::kInDat, asBytes(oaep));
    command(cmd::cmsDecrypt);
    EXPECT_EQ(bytes(vekt::kOutDat), data) << md << text(vekt::kOutDat);
  }

  // Well-formed DER, a SEQUENCE holding the INTEGER 0, but no CMS message: the refusal is for its
  // content and not for broken encoding.
  setText(vekt::kInDat, "30 03 02 01 00");
  command(cmd::cmsDecrypt);
  EXPECT_EQ(text(vekt::kOutDat).rfind("CryptDecryptMessage failed \r\n", 0), 0u) << text(vekt::kOutDat);
}

}  // namespace
