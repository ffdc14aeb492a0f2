// Which modal boxes of the page hold the keyboard, innermost last. While one
// is open no photo shortcut may act, whatever has the focus: a click on the
// dimmed area leaves the focus on the page's body, and the window's key
// handlers would otherwise rate or step the photos behind the box.
const holders: object[] = [];

// Registers a box as open; answers its release.
export function holdKeyboard(): { isInnermost: () => boolean; release: () => void } {
  const token = {};
  holders.push(token);
  return {
    isInnermost: () => holders[holders.length - 1] === token,
    release: () => {
      const i = holders.indexOf(token);
      if (i >= 0) holders.splice(i, 1);
    },
  };
}

export const keyboardHeld = (): boolean => holders.length > 0;
