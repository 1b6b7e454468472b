// The desktop bridge as seen by a page in the Vantorix Desktop window.
// Defined at document start in the top frame only; subframes do not have it.

export interface VantorixEvent<T = unknown> {
  /** The event name. */
  event: string;
  /** The id of the listener that receives it. */
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

export interface VantorixChannel<T = unknown> {
  readonly id: number;
  /** Called for every message the desktop sends on this channel, in order. */
  onmessage: (message: T) => void;
  /** The handle text "vantorix-channel:<id>"; a channel inside invoke arguments serialises to it. */
  toJSON(): string;
}

export interface VantorixBridge {
  /**
   * Invokes a desktop command. Resolves with its JSON result. Rejects with the error value:
   * a string (for example "Command get_desktop_os_info not allowed by ACL"), or, only for the
   * streamed-command session fence, an object.
   */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** A channel on which the desktop sends an ordered series of messages for one invocation. */
  Channel: { new <T = unknown>(onmessage?: (message: T) => void): VantorixChannel<T> };
  /** Listens to a desktop event; resolves with the function that stops listening. */
  listen<T = unknown>(event: string, handler: (event: VantorixEvent<T>) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    readonly __VANTORIX__?: VantorixBridge;
  }
}
