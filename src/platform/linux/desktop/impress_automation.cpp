/*
 * Drives a presentation by running an embedded Python script once per request and judging it by
 * exit status and standard output. run turns the request into a command word, starts the
 * interpreter and waits; the script connects to the office, picks a presentation, acts on it and
 * ends. Nothing is kept between requests, so the document and current slide are looked up anew
 * each time. The command words, the argument order and the exit statuses are the contract between
 * the C++ and the Python side, and have to be changed on both together.
 */
#include "platform/linux/desktop/impress_automation.hpp"

#include <glib.h>

#include <cctype>

#include "platform/linux/desktop/bounded_child_process.hpp"

namespace corvane::platform::desktop {
namespace {

// Exit statuses of the script that mean "the office cannot be automated".
constexpr int kNoOffice = 3;
// Both numbers must match what the script's main() returns: 3 when nothing accepts the pipe, 4
// when importing uno fails. An unexpected Python exception ends with 1 instead, which keeps it
// apart from these two.
constexpr int kNoUno = 4;

// argv: command (next, previous, start, stop, state), pipe name.
// next/previous step the running show, or move the front presentation's
// current slide within its first and last slide; start plays from the current
// slide; state prints NODOC or the "§§"-separated state line.
constexpr const char* kScript = R"PY(
import sys, time

def front_presentation(desktop):
    kind = "com.sun.star.presentation.PresentationDocument"
    current = desktop.getCurrentComponent()
    if current is not None and current.supportsService(kind):
        return current
    components = desktop.getComponents().createEnumeration()
    while components.hasMoreElements():
        component = components.nextElement()
        if component.supportsService(kind):
            return component
    return None

def document_name(doc):
    try:
        title = doc.getTitle()
        if title:
            return title
    except Exception:
        pass
    url = doc.getURL()
    return url.rsplit("/", 1)[-1] if url else ""

def notes_of(page):
    texts = []
    notes = page.getNotesPage()
    for i in range(notes.getCount()):
        shape = notes.getByIndex(i)
        if shape.getShapeType() == "com.sun.star.presentation.NotesShape":
            texts.append(shape.getString())
    return "\n".join(texts)

def main():
    command, pipe = sys.argv[1], sys.argv[2]
    try:
        import uno
        from com.sun.star.connection import NoConnectException
    except Exception:
        sys.stderr.write("the office's python3-uno module is missing\n")
        return 4
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    try:
        ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
    except NoConnectException:
        sys.stderr.write("no office instance accepts the pipe %s\n" % pipe)
        return 3
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    doc = front_presentation(desktop)
    if doc is None:
        if command == "state":
            sys.stdout.buffer.write(b"NODOC")
        return 0
    presentation = doc.getPresentation()
    show = presentation.getController() if presentation.isRunning() else None
    pages = doc.getDrawPages()
    count = pages.getCount()
    controller = doc.getCurrentController()
    current = show.getCurrentSlideIndex() if show is not None else controller.getCurrentPage().Number - 1

    if command == "next":
        if show is not None:
            show.gotoNextEffect()
        elif current + 1 < count:
            controller.setCurrentPage(pages.getByIndex(current + 1))
    elif command == "previous":
        if show is not None:
            show.gotoPreviousEffect()
        elif current > 0:
            controller.setCurrentPage(pages.getByIndex(current - 1))
    elif command == "start":
        if show is None:
            presentation.start()
            for _ in range(60):
                show = presentation.getController() if presentation.isRunning() else None
                if show is not None:
                    break
                time.sleep(0.05)
            if show is not None and show.getCurrentSlideIndex() != current:
                show.gotoSlideIndex(current)
    elif command == "stop":
        if show is not None:
            presentation.end()
    elif command == "state":
        total = show.getSlideCount() if show is not None else count
        page = show.getCurrentSlide() if show is not None else pages.getByIndex(current)
        try:
            notes = notes_of(page)
        except Exception:
            notes = ""
        line = "%s§§%d§§%d§§%s§§%s" % ("true" if show is not None else "false", current + 1, total,
                                       document_name(doc), notes)
        sys.stdout.buffer.write(line.encode("utf-8"))
    return 0

try:
    sys.exit(main())
except SystemExit:
    raise
except Exception as error:
    sys.stderr.write("%s\n" % error)
    sys.exit(1)
)PY";

// The words must equal those the script compares with; an unknown one would match no branch there
// and still exit with 0. queryState leaves the switch for the last return, so a value outside the
// enum also ends up asking for the state, which moves nothing.
const char* commandWord(PresentationScript script) {
  switch (script) {
    case PresentationScript::next:
      return "next";
    case PresentationScript::previous:
      return "previous";
    case PresentationScript::start:
      return "start";
    case PresentationScript::stop:
      return "stop";
    case PresentationScript::queryState:
      break;
  }
  return "state";
}

std::string trimmed(std::string text) {
  // isspace is undefined for negative values, and bytes of UTF-8 text are negative where char is
  // signed, hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.back())) text.pop_back();
  // Text of nothing but whitespace is already empty by now, so start stays 0 and the result is
  // empty.
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

// Slide indexes in the script start at 0, but a page's Number and the state line start at 1: the
// third of ten slides is index 2 and is printed as 3 and 10. "start" polls up to 60 times 0.05 s,
// about 3 s, for the show to appear, then returns to the slide that was current before. A shorter
// time limit in Options could end the child during that wait.
const char* ImpressAutomation::scriptText() { return kScript; }

bool ImpressAutomation::drives(const std::string& bundleID) const {
  return bundleID == "libreoffice-impress" || bundleID == "org.libreoffice.LibreOffice.impress";
}

PresentationScriptResult ImpressAutomation::run(PresentationScript script) {
  // With -c, Python's sys.argv[0] is "-c", so the command word arrives as argv[1] and the pipe
  // name as argv[2], where the script reads them.
  const ToolCommand command{options_.python, {"-I", "-c", kScript, commandWord(script), options_.pipeName}};
  const ChildOutput output = runCapturingOutput(command, options_.timeLimit);
  if (!output.exitStatus) return {};
  // Only these two statuses set the second field, the "denied" answer. A missing status or another
  // non-zero one gives the default result.
  if (*output.exitStatus == kNoOffice || *output.exitStatus == kNoUno) return {std::nullopt, true};
  if (*output.exitStatus != 0) return {};
  // Output is taken whole or not at all: a line ending halfway through the two bytes of "§" is
  // refused, and so is one with a zero byte, because the length is passed explicitly.
  if (!g_utf8_validate(output.standardOutput.data(), static_cast<gssize>(output.standardOutput.size()), nullptr)) {
    return {};
  }
  // Commands other than "state" print nothing, so their success is an empty string, even when no
  // presentation was open.
  return {trimmed(output.standardOutput), false};
}

}  // namespace corvane::platform::desktop
