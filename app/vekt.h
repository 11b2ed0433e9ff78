// The main window: six labelled hex boxes, a status bar, the menu bar and
// the options the menus set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bytes/bytes.h"
#include "engine/crypto/cert_extensions.h"
#include "engine/crypto/certificate.h"
#include "engine/crypto/crypt_key.h"
#include "gui/indialog/row_layout.h"
#include "gui/widgets/smartwin.h"

// Algorithm ids as the cryptographic provider numbers them.
namespace alg {
constexpr std::uint32_t des = 0x6601;           // CALG_DES
constexpr std::uint32_t tripleDes112 = 0x6609;  // CALG_3DES_112
constexpr std::uint32_t tripleDes = 0x6603;     // CALG_3DES
constexpr std::uint32_t aes128 = 0x660E;        // CALG_AES_128
constexpr std::uint32_t aes256 = 0x6610;        // CALG_AES_256
constexpr std::uint32_t rsaKeyx = 0xA400;       // CALG_RSA_KEYX
constexpr std::uint32_t rsaSign = 0x2400;       // CALG_RSA_SIGN
constexpr std::uint32_t sha1 = 0x8004;          // CALG_SHA1
constexpr std::uint32_t sha256 = 0x800C;        // CALG_SHA_256
constexpr std::uint32_t md5 = 0x8003;           // CALG_MD5
constexpr std::uint32_t noHashOid = 1;          // CRYPT_NOHASHOID
constexpr std::uint32_t x931Format = 4;         // CRYPT_X931_FORMAT
}  // namespace alg

class vekt : public SmartWin::WidgetFactory<SmartWin::WidgetWindow, vekt, SmartWin::MessageMapPolicyNormalWidget> {
 public:
  using AlgId = std::uint32_t;
  using PaddingMode = qv::PaddingMode;
  using TextBox = SmartWin::WidgetTextBox<vekt>;
  using Label = SmartWin::WidgetStatic<vekt>;
  using StatusBar = SmartWin::WidgetStatusBar<vekt>;
  using Menu = SmartWin::WidgetMenu<vekt>;
  using MenuPtr = boost::shared_ptr<Menu>;

  static constexpr int kBoxCount = 6;
  enum BoxIndex : int { kInDat, kOutDat, kSymKey, kCert, kPubKey, kPrivKey };
  static constexpr int kCurrentBox = 12;
  static constexpr int kStatusBar = 13;
  static constexpr unsigned kBoxTextLimit = 9000000;
  static const std::array<const char*, kBoxCount> kBoxNames;
  // The sample key of SYMKEY and its first eight bytes, the start of IN_DAT.
  static const char* const kSampleKey;
  static const char* const kSampleInput;

  vekt();
  ~vekt() override;

  void createMainWindow();
  void layoutBoxes(const SmartWin::SizeEvent& event = SmartWin::SizeEvent());
  void setFixedFont(int box);

  void buildMenus();
  void onMenuCommand(MenuPtr menu, unsigned id);
  void runCommand(MenuPtr from, unsigned id);
  void setCipher(unsigned id);
  void setPadding(unsigned id);
  void setKeyUsage(int id);
  void setKeyBits(int bits);
  void setSignPadding(int id);
  void setHashAlgorithm(int id);
  std::string signPaddingName() const;

  void onDropFiles(std::vector<std::string> names, SmartWin::Point at);

  // File and Selection menu commands, on the current box.
  void onOpen();
  void onSaveAs();
  void onInsert();
  void onPrint();
  void onMail();
  void onFont();
  void onCut();
  void onCopy();
  void onPaste();
  // A paste typed into a box: that box becomes current and takes it.
  void onBoxPaste(TextBox* box);
  // Characters typed, pasted or dropped into a box that it can't hold
  // became '?': the status bar says how many and which.
  void onBoxReplaced(TextBox* box);
  void onForwardFind();
  void onReverseFind();
  // The dialogs of Open/Insert (any file or text files) and Save As, not shown.
  SmartWin::WidgetLoadFile loadDialog(bool textFiles) const;
  SmartWin::WidgetSaveFile saveAsDialog() const;
  void askLoadAnyFile(std::string& out);
  void askLoadTextFile(std::string& out);
  // "<count> characters of <name> were|could NOT be <verb>." in the status bar;
  // "bytes" in place of "characters" when the count is of a file's bytes.
  enum class Counted { characters, bytes };
  void reportFileResult(bool ok, const std::string& name, std::size_t count, const std::string& verb,
                        Counted what = Counted::characters);
  // What the file sentences count: in hex editing the file's bytes.
  Counted fileCount() const { return hexEditing ? Counted::bytes : Counted::characters; }
  void insertFile(const std::string& path);
  bool saveToFile(const std::string& path);
  void findNext(const std::string& what);

  // PIV Data Objects and Biometrics menu commands: IN_DAT decoded into OUT_DAT.
  void onFascnDecode();
  void onChuidDecode();
  void onSecurityObject();
  void onCertificateObject();
  void onCbeffDecode();
  void onBiometricDecode();
  void onEftsDecode();
  // An INCITS 378 or 385 record listed into out; false for anything else.
  static bool decodeBiometricRecord(const qv::ByteVector& bytes, std::ostream& out);
  // Hash, Transform and Compress menu commands.
  void onHashData(AlgId algorithm);
  void onHashFile(AlgId algorithm);
  static void writeHashName(std::ostream& out, AlgId algorithm);
  // Box `from`'s bytes reversed, as hex into box `to`.
  void showReversed(int from, int to);
  void onReverseInToOut();
  void onReverseOutToIn();
  void onSwapData();
  void onXorAll();
  void onXorInOut();
  void onCrc16();
  void onBase64Decode();
  void onBase64Encode();
  void onDerDecode();
  void onBerFormat();
  void onToCppCode();
  void onToJavaCode();
  void onCleanupHex();
  void onHexToAscii();
  void onAsciiToHex();
  void onHexToDecimal();
  void onDecimalToHex();
  void onGzipCompress();
  void onGzipUncompress();
  void runGzip(bool compress);
  // IN_DAT as a C++ or Java array: `opening`, then `prefix` and hex per byte.
  void showArrayCode(const char* opening, const char* prefix);
  void onBase8192Compress();
  void onBase8192Uncompress();

  // Box data: box i is 0 IN_DAT .. 5 PRIVKEY.
  qv::ByteVector inDatBytes() const;
  qv::ByteVector certBoxBytes() const;
  qv::ByteVector boxBytes(int i) const;
  void setBoxBytes(const unsigned char* bytes, int length, int i);
  void setBoxBytes(const qv::ByteVector& bytes, int i) { setBoxBytes(bytes.data(), static_cast<int>(bytes.size()), i); }
  // Listings: every lone LF made CR LF (a LF that already follows a CR is
  // left as it is), every NUL byte shown as kNulShownAs (said in the status
  // bar).
  void setBoxText(int i, const std::string& text);
  // The text as setBoxText shows it, and the NUL bytes it showed as
  // kNulShownAs (the first at `firstNul`): for text made off the window's
  // thread, set with setShownText.
  struct ShownText {
    std::string text;
    std::size_t nuls = 0;
    std::size_t firstNul = 0;
  };
  static ShownText shownForm(const std::string& text);
  void setShownText(int i, ShownText&& shown);
  static constexpr char kNulShownAs = '?';
  // True, with the reason in the status bar, when a text file read for a box
  // holds a NUL byte: a box can't hold one, so the file is refused whole.
  bool refuseNul(const std::string& path, const std::string& text, const std::string& verb);
  // Lone LFs become CR LF; CR LF stays as it is (for texts that mix both).
  static std::string withCrLf(std::string_view text);
  // withCrLf(text) followed by the box hex of `bytes` (whose lines already
  // end in CR LF), built in place: the hex may run to megabytes.
  static std::string withHexAfter(std::string_view text, const qv::ByteVector& bytes);
  // A listing that mixes LF lines with CR LF hex lines: one CR LF each, NUL
  // bytes shown as by setBoxText.
  void setListing(int i, const std::string& text);
  // `text` with each NUL byte shown as kNulShownAs, and where they were
  // (its lines left as they are): for text made off the window's thread.
  static ShownText withNulsShown(std::string text);
  void sayNulsShown(std::size_t nuls, std::size_t firstNul);
  // The system's text for the thread's last error; empty when it has none.
  static void systemErrorText(std::string& out);

  // Key blobs and certificates pass through a buffer of this size: a box
  // that holds more is refused, never cut.
  static constexpr std::size_t kBlobLimit = 10000;
  // Box i's bytes when there are at most `limit` of them; otherwise false
  // and a message naming the box and the limit.
  bool boxBytesWithin(int i, std::size_t limit, qv::ByteVector& out, std::ostream& messages) const;
  // Key blobs between the key boxes and a key object.
  bool exportPrivateKeyToBox(qv::CryptKey& key, int i);
  bool exportPublicKeyToBox(qv::CryptKey& key, int i);
  // On a failed import of the box's blob it writes this alone.
  static constexpr const char* kKeyImportFailure = "Error fetching private key";
  bool importPrivateKey(qv::CryptKey& key, std::ostream& messages);
  bool importPublicKey(qv::CryptKey& key, std::ostream& messages);
  // Certificates between the CERT box (or box i) and a certificate object.
  void certificateToBox(qv::Certificate& cert, int i);
  bool certificateFromCertBox(qv::Certificate& cert, std::ostream& messages);
  // The system's text for the last error, into box i as it stands.
  void showSystemError(int i, const std::string& after = "");

  // Symmetric key and RSA menu commands.
  bool createSymmetricKey(qv::CryptKey& key, AlgId& algorithm);
  bool checkKeyLength(AlgId algorithm, int length);
  bool checkNoPadLength(AlgId algorithm, int length);
  bool showPlainKey(qv::CryptKey& key, std::string& text);
  void onSymmetricCipher(bool encrypt);
  void onRsaEncrypt(int keyBox);
  void onRsaDecrypt(int keyBox);
  void onExportPrivateKey();
  void onExportSymmetricKey();
  void onImportSymmetricKey();
  void onSignWithPadding(std::uint32_t flags);
  void onVerifyPaddedSignature(std::uint32_t flags);
  void onGenerateRsaKeyPair(AlgId algorithm, int bits);
  void onPublicKeyDecode();
  void onCertificateRequest();
  void onPublicGetPlaintext();
  void onPublicKeyFromCert();
  void onPublicKeyFromCertFile();

  // Certstore menu, Export under [CER] and the algorithm list.
  void onEnumerateAlgorithms();
  // Lets the user pick a certificate of "MY": a reference of its own and its name.
  bool chooseMyCertificate(PCCERT_CONTEXT& context, std::string& name);
  void onViewMyStore();
  void onFetchFromMyStore();
  void onFetchPublicKeyFromMyStore();
  void onAddToMyStore();
  void onRemoveFromMyStore();
  void onGenerateContainerKeyPairs(int bits);
  void onExportSymmetricKeyToFile();
  void onImportKeyUnderCertificate();
  void onExportUnderCertificate();
  void onSignedMessageWithStoreKey(bool includeContent, bool includeCertificate);

  // Cert and SignedMessage menus and CMS decrypt.
  void onDecodeCertBox();
  void onDecodeCertFile();
  void onGenerateSelfSignedCert(int bits);
  void onGenerateCertFromKeys();
  void onVerifyCert();
  void onCmsEncrypt();
  void onCmsDecrypt();
  void onOcspVerify();
  void onSignMessage(AlgId hash);
  void onGenerateCertAndSign(int bits);
  void onVerifyMessageCertInside();
  void onVerifySignedMessage();
  void onVerifyDetachedMessage();
  void onDecodeSignedMessage();
  // After a signature checked with a signer the message carries: whether
  // that signer chains to a configured trust anchor; `carried` are the
  // certificates the message carries.
  static void reportSignerTrust(const qv::Certificate& signer, const std::vector<qv::ByteVector>& carried,
                                std::ostream& out);
  // A self-signed certificate for `publicKey` into CERT, its listing and
  // the file newcert.cer; false with the system's report in the listing.
  bool createAndShowCertificate(qv::CryptKey& publicKey, qv::CertExtensionList& extensions, DWORD keySpec,
                                std::ostream& listing);

  // Where the window goes on a desktop of the given size.
  static SmartWin::Rectangle mainWindowBounds(SmartWin::Point desktop);
  // The cells of the shown pairs in box order (none for a hidden pair),
  // for a client area and a status bar height.
  static std::array<std::optional<SmartWin::Rectangle>, kBoxCount> boxCells(RowLayout& layout, SmartWin::Point client,
                                                                            int statusHeight, bool showSymkeyCert,
                                                                            bool showPubPriv);

  // Typed views of the widget array.
  Label* label(int box) const;
  TextBox* box(int box) const;
  TextBox* currentBox() const;
  StatusBar* statusBar() const;

  bool hexEditing;
  AlgId cipherAlg = alg::tripleDes112;
  PaddingMode padMode = qv::PadPkcs5Cbc;
  bool certInside = true;
  bool msgInside = true;
  bool showPubPriv;
  bool showSymkeyCert;
  std::array<SmartWin::Widget*, 14> widgets{};
  RowLayout rowLayout;
  MenuPtr menu;
  std::uint32_t signPadFlags = 0;
  AlgId keyAlg = alg::rsaKeyx;
  int keyBits = 1024;
  AlgId hashAlg = alg::sha1;

  // Runs `work` on a thread of its own while the window goes on: it repaints
  // and can be closed, the status bar says `what` meanwhile, and no other
  // command starts (the menus are greyed). True when the work ended. False when the window was
  // closed first: the work is abandoned, its results are never shown, and
  // the caller touches nothing of the window any more. `work` owns whatever
  // it uses, since it may outlive the caller.
  bool runLong(const std::string& what, std::function<void()> work);
  // For tests: called on that thread before the work, so that a test can
  // hold the work back until it has seen the window go on.
  static inline std::function<void()> longWorkStarts;
  // What a command's work costs for each byte of its input, in nanoseconds
  // (measured, then rounded up about twice: machines differ): reading the
  // input, the work, and writing the text the box will take.
  struct Cost {
    static constexpr double crc16 = 30;        // twelve table passes
    static constexpr double hash = 10;         // the digest and its copy
    static constexpr double cipher = 120;      // the provider's cipher and hex
    static constexpr double cmsEncrypt = 300;  // a symmetric cipher, the hex of the message
    static constexpr double verify = 40;       // decode, digest, listing of the content
    static constexpr double arrayCode = 350;   // "0x12, " per byte through a stream
    static constexpr double gzip = 250;        // zlib, and the hex either way
    static constexpr double base8192 = 300;    // digits and the text both ways
    static constexpr double cbeff = 80;        // the record's listing, its data in hex
    static constexpr double asciiToHex = 20;   // per character of the text
    static constexpr double hexListing = 30;   // bytes to the boxes' hex (or back)
    static constexpr double hexText = 15;      // per character: hex text to bytes and back to hex
    static constexpr double asn1Listing = 40;  // an ASN.1 listing, its contents in hex
    static constexpr double fileRead = 20;     // a file read into a box, as hex or text
  };
  // Work estimated past this runs off the window's thread: well under the
  // 50 ms a window may stop answering for, on a machine a few times slower.
  static constexpr double kQuickWorkMs = 4;
  static bool runsLong(std::size_t bytes, double nsPerByte) {
    return static_cast<double>(bytes) * nsPerByte >= kQuickWorkMs * 1e6;
  }
  // `work` on `bytes` of input at `nsPerByte` each: at once when that is
  // quick, else by runLong.
  bool runLongFor(std::size_t bytes, double nsPerByte, const std::string& what, std::function<void()> work);
  // What `make` returns, made as runLongFor makes it; nothing when the window
  // was closed first. `make` owns its inputs and touches no window.
  template <class Make>
  auto makeLongFor(std::size_t bytes, double nsPerByte, const std::string& what, Make make)
      -> std::optional<decltype(make())> {
    auto made = std::make_shared<std::optional<decltype(make())>>();
    if (!runLongFor(bytes, nsPerByte, what, [made, make = std::move(make)]() mutable { made->emplace(make()); }))
      return std::nullopt;
    return std::move(*made);
  }
  // Large buffers (the boxes' texts, their bytes) come from fresh pages and
  // go back to the system when freed, instead of staying in the heap: a
  // command on a full box would otherwise keep every size it once needed.
  static void giveLargeBuffersBack();
  // How many times a closed window left work behind (the process then ends
  // without waiting for it).
  static unsigned abandonedWork();
  bool busy = false;
  // What the long work under way does, as its status note says it.
  std::string busyWith;
  // Greys (or restores) every command of the menu bar: while long work runs
  // no other command is taken.
  void enableCommands(bool enabled);
  // A command that arrived while long work runs anyway (not from the greyed
  // menu): it is not run, and the status bar says so and what runs.
  void refuseWhileBusy(unsigned id);

 private:
  void togglePair(MenuPtr menu, unsigned id);
};

// Builds the main window and runs the loop; returns the exit code.
int programMain(SmartWin::Application& app);
