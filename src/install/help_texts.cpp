/*
 * Holds the help topics as marked-up text and turns a chosen topic into lines for display, each
 * character carrying a highlight level. LayOutHelpTopic fetches the topic, cuts its text at blank
 * lines and handles each paragraph in one of two ways: paragraphs opening with '=' keep their line
 * breaks, others are refilled by LayOutParagraph. Both ways pass through Unmark, which removes the
 * highlight markers and records their effect. The topic table is constant, and layout state lives
 * in local variables, so calls do not depend on one another.
 */
#include "install/help_texts.h"

#include <array>
#include <cassert>

namespace qp {
namespace {

// Shared by the Street Address, City and State topics, so an edit here changes the help for all
// three.
constexpr std::string_view kAddressText =
    R"(Include your mailing address for future updates of the software.

This information goes to the maker of the software only and is
never passed on to anyone else.)";

// Position is the topic number: the first entry is topic 1, so inserting or moving an entry
// renumbers those after it. In the texts '*', '~' and '#' are markup wherever they stand and
// cannot be shown as characters. '=' and '>' have a meaning only at the start of a paragraph, and
// '=' also at the start of a line in a kept paragraph.
const std::array<HelpTopic, kHelpTopicCount> kTopics = {{
    {"Help on Help",
     R"(HELP is very easy to use... At any of the INSTALL prompts simply
press  *F1*  to get context sensitive help.)"},
    {"System Id",
     R"(This is your unique system id.  It must be eight characters or
less.  You can use any letter character (i.e. [A..Z]).

You should consult your Hub sysop as to the choosing of your system
id.  The hub sysop will maintain a list of all nodes attached to
the network.  In this way you will not duplicate system id's.)"},
    {"Message Tag Comment",
     R"(This is the comment that will appear on every message that is
extracted from your message bases.  This comment allow you to
customize each network message with a little flair.  We suggest
you include your city and state in the tag comment.

 Note: This comment can only be 45 characters in length.

A typical comment might read:

=#[Lamplight BBS - Anytown, ST  (555)555-0142]#
=or
=#[The Night Owl - Yourtown, ST  (555)555-0199 HST]#)"},
    {"BBS System Directory",
     R"(Enter the drive and letter of BBS system directory.

The Quillpost installation program uses this directory when it
creates batch files for operation.  There is no need to include a
trailing backslash '\'.)"},
    {"Command Line",
     R"(Enter the command line to start your BBS system. Usually this is
a batch file name.)"},
    {"ProDOOR version",
     R"(This is very important!  You should be familiar with the ProDOOR
version you are using.  If you are not using ProDOOR this is not a
problem.  The conference utility of the Quillpost package creates a
ProDOOR compatible CONFINFO file for use with the Quillpost system.)"},
    {"ProDOOR Directory",
     R"(Enter the drive/path/name to a compabile ProDOOR CONFINFO file.
The Quillpost system uses the CONFINFO file for message base paths.
With the advent of Prodoor 3.x, you can use multiple CONFINFO
files.  The default name is no longer CONFINFO.  This is why we
require you specify the CONFINFO file name as part of the path.)"},
    {"COM port Number",
     R"(Enter the communications port number you will be using.  The
communications modules require that you use either COM1 or COM2.)"},
    {"Modem Speed",
     R"(This is the speed at which the modem communications port is
opened.  The default value is 2400.  Values range from 300 bps to
38400 bps.

~NOTE:  If you choose to use 38400 bps you MUST have a 16550 UART
installed in your communications port.~)"},
    {"Lock Com Port",
     R"(When you are using High Speed modems (i.e. 9600+), you can achieve
greater throughput when you lock your communications port at a
higher rate that the modem connect speed.  The rate at which your
computer talks to your modem and the rate at which your modem
talkes to the remote modem are independent.  If you are unfamiliar
with this concept simply answer NO to this prompt. Consult you
modem documentation for further explanation.)"},
    {"Modem Init String",
     R"(This is the modem command string needed to prepare the modem to
receive calls.

>~NOTE:  Two entries in this entry are VERY important and apply to
all modems - regardless of type.  The first is the 'H0' which
causes the modem to go back "On-Hook" when the communications
program is initialized.  Failure to include the 'H0' will result
in the phone not being properly reset. Second, some modems tend to
loose their ability to return verbose commands to the software
after functioning for a period of time.  In order to overcome this
problem include 'Q0' and 'C1' commands in this string.~)"},
    {"Time Out",
     R"(This is the time the Quillpost communications system will operate
in order to transfer mail.  The Hub time out length should be long
enough for all nodes to have an opportunity to complete their
transfers.  Nodes can be set to a minimal value depending on Hub
activity.

We suggest that the Hub run at lease 60 minutes for Quillpost and
the nodes run at lease 30 minutes.)"},
    {"Private Mail",
     R"(You have the option to transfer private (receiver only) mail to
other nodes attached to the network.  It will only send receiver
only messages that have the 'ECHO' flag set to YES.)"},
    {"Hub Id",
     R"(You should already have a list of nodes attached to the network
and and at a minimum, the system id of your hub sysop. If you do
not have this information abort the installation using the  *ESC*
 key and consult your hub sysop.)"},
    {"Hub Phone Number",
     R"(Enter the complete telephone number including long distance
access codes for the hub system.

For example:

=#1-555-555-0142#
=or
=#9,1-555-555-0142#)"},
    {"Tone Dial",
     R"(Some systems require a pulse dialing command.  If you use tone
dial then press ENTER (Yes) to this question.  If you need to use
Pulse dial the installation program will generate the necessary
information for the communcations modules.)"},
    {"Your Name",
     R"(Your full name as you would like it to appear in messages that
are To or From SYSOP on your system. For Example:

=#JOHN DOE#
=Or
=#J. Q. PUBLIC#)"},
    {"Sysop Voice Phone", ""},
    {"Sysop Data PHone", ""},
    {"Street Address", kAddressText},
    {"City", kAddressText},
    {"State", kAddressText},
    {"Node List Comment",
     R"(Enter a comment for your system.  This comment will be placed on
the national node list.  Your data phone number is already included
so there is no need to list it in the comment.)"},
    {"Abort Installation",
     R"(If you answer Y to this option, INSTALL will quit and you will
loose any information entered so far.  Answering N will return you
to the program where you left off.)"},
    {"Are Values Correct",
     R"(Answering Y to this prompt will save all information you have
entered. It will then create the appropriate batch files for the
mail system.

Answering N will return you to the beginning of the install
program.)"},
    {"Greenwich Mean Time Factor",
     R"(The network adjusts all message times to GMT when they are passed
from system to system.  When messages are imported into your system
the GMT message time is adjusted to your local time.  The time
stamp on messages reflects your local time.

=           Pacific Time Factor: -8
=          Mountain Time Factor: -7
=           Central Time Factor: -6
=           Eastern Time Factor: -5

Keep in mind that six months out of the year most states are on
'daylight savings time.'  Consult your local area for the proper
time adjustment.

A list of GMT factors and time zones can be found in your phone
book.)"},
    {"WAM Format Interface",
     R"(Quillpost is designed to work with PCBoard message bases and a
ProDOOR conference information file.  Programs by other authors
interface their systems to the WAM (Wide Area Message) Format
standard, which Quillpost supports as well.

If you are using a third party interface answer Y to this
question.  If you are using PCBoard or ProDOOR then answer N to
this question.)"},
    {"Upgrade or New Installation",
     R"(Answer N if you are installing Quillpost for the first time. If
you are upgrading you software package or just want to re-create
the system configuration files and batch files answer Y to this
question.

Installing Quillpost several times will not affect the operation.
If you make a mistake, simply re-install the package again.)"},
}};

// A word with the highlight level of each of its characters.
struct Word {
  std::string text;
  // Same length as text: level[i] belongs to text[i]. Code that adds characters to one must add as
  // many entries to the other.
  std::vector<int> level;
};

// 0 means both "not a marker" and plain text, so a new marker needs a level other than 0 or Unmark
// would copy it as an ordinary character.
int LevelOf(char marker) {
  switch (marker) {
    case '*':
      return 1;
    case '~':
      return 2;
    case '#':
      return 3;
    default:
      return 0;
  }
}

// Strips the highlight markup from a run of text, carrying the level across.
Word Unmark(std::string_view text, int* level) {
  Word w;
  for (char c : text) {
    int l = LevelOf(c);
    // A marker toggles its own level and replaces a different one; levels do not nest. In "*F1*"
    // the first '*' sets level 1, 'F' and '1' are stored with 1, and the second '*' returns to 0.
    // The markers themselves are not stored, so they take no room in the line width.
    if (l != 0) {
      *level = *level == l ? 0 : l;
      continue;
    }
    w.text.push_back(c);
    w.level.push_back(*level);
  }
  return w;
}

// Fills a paragraph into lines of at most kHelpLineWidth columns, breaking at
// blanks; the blanks inside a line are kept as written ("end.  Next").
void LayOutParagraph(std::string_view paragraph, std::vector<HelpLine>* out) {
  size_t indent = 0;
  if (paragraph.starts_with('>')) {
    paragraph.remove_prefix(1);
    // A hanging indent: the first line starts at the left edge and just the lines after a break
    // get the 8 blanks.
    indent = 8;
  }
  std::string text(paragraph);
  // Source line breaks count as blanks, so the search for ' ' below finds every word end. "*ESC*",
  // a line break and " key" thus give two blanks between the words.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  int level = 0;
  HelpLine line;
  bool line_has_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t word_start = text.find_first_not_of(' ', pos);
    // Blanks at the end of the paragraph are dropped, and a paragraph of nothing but blanks gives
    // no line.
    if (word_start == std::string::npos) break;
    const size_t blanks = word_start - pos;
    size_t word_end = text.find(' ', word_start);
    if (word_end == std::string::npos) word_end = text.size();
    // Taken before Unmark moves the level on, so blanks get the highlight in force ahead of the
    // word. In "a *b c*" the blank before b has level 0 and the one before c has level 1.
    const int blank_level = level;
    Word w = Unmark(std::string_view(text).substr(word_start, word_end - word_start), &level);
    pos = word_end;
    // A line of 50 characters, 2 blanks and a 4-letter word need 56 columns; exactly
    // kHelpLineWidth still fits. At a break the blanks are dropped. Without line_has_word, an
    // overlong first word would push an empty line first. Words are not split, so one longer than
    // the width runs past it.
    if (line_has_word && line.text.size() + blanks + w.text.size() > kHelpLineWidth) {
      out->push_back(std::move(line));
      line = HelpLine{std::string(indent, ' '), std::vector<int>(indent, 0)};
    } else {
      line.text.append(blanks, ' ');
      line.level.insert(line.level.end(), blanks, blank_level);
    }
    line.text += w.text;
    line.level.insert(line.level.end(), w.level.begin(), w.level.end());
    // Not reset after a break, because the word that caused the break has already been put on the
    // new line.
    line_has_word = true;
  }
  if (line_has_word) out->push_back(std::move(line));
}

}  // namespace

// Topics count from 1, so topic 1 reads kTopics[0]; callers must deal with 0, "no help",
// beforehand. The reference points into the constant table and stays valid while the program runs.
const HelpTopic& GetHelpTopic(int topic) {
  assert(topic >= 1 && topic <= kHelpTopicCount);
  return kTopics[topic - 1];
}

// A topic with empty text, such as "Sysop Voice Phone", gives an empty vector, so callers must not
// count on a first line.
std::vector<HelpLine> LayOutHelpTopic(int topic) {
  std::vector<HelpLine> out;
  std::string_view text = GetHelpTopic(topic).text;
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find("\n\n");
    std::string_view paragraph = text.substr(0, end);
    // The npos test is needed because npos + 2 wraps round to 1, which would remove one character
    // instead of the rest of the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    // The split consumed the blank line, so it is put back here between paragraphs, with none
    // before the first or after the last.
    if (!first) out.push_back({});
    first = false;
    if (paragraph.starts_with('=')) {
      // Lines kept as they stand.
      while (!paragraph.empty()) {
        size_t nl = paragraph.find('\n');
        std::string_view l = paragraph.substr(0, nl);
        // Here npos + 1 would wrap to 0, remove nothing and keep the loop running for ever on the
        // last line.
        paragraph.remove_prefix(nl == std::string_view::npos ? paragraph.size() : nl + 1);
        if (l.starts_with('=')) l.remove_prefix(1);
        // The level restarts on each kept line, so a highlight must be opened and closed within
        // it; in a filled paragraph it carries over line breaks up to the paragraph's end.
        int level = 0;
        // The whole line goes through as one Word, inner and leading blanks included, which keeps
        // the time zone table aligned. No width check is made, so kept lines must be written short
        // enough.
        Word w = Unmark(l, &level);
        out.push_back({std::move(w.text), std::move(w.level)});
      }
      continue;
    }
    LayOutParagraph(paragraph, &out);
  }
  return out;
}

}  // namespace qp
